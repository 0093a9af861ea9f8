#include "lib/ide_session.h"

#include "common/json_strict.h"
#include "common/known_folders.h"
#include "common/os_error.h"
#include "common/secure_files.h"
#include "common/utf8.h"
#include "lib/token_protection.h"

namespace vexal::ide::ide_session {
namespace {

using json::Json;

Result<IdeSession> fail(std::string text) { return Result<IdeSession>::fail(std::move(text)); }

}  // namespace

std::string_view describe_ide_session() { return "struct IdeSession"; }

Result<std::filesystem::path> ide_session_path() {
  auto home = vexal::platform::profile_folder();
  if (!home) return Result<std::filesystem::path>::fail(std::string(kHomeNotFound));
  if (auto folder = vexal::platform::own_folder(*home / ".vexal-ide"); !folder)
    return Result<std::filesystem::path>::fail(folder.error);
  return Result<std::filesystem::path>::ok(*home / ".vexal-ide" / "session.json");
}

Result<std::string> serialize_ide_session(const IdeSession& session) {
  auto token = json::write_compact(Json(session.token));
  if (!token) return token;
  auto user = json::write_compact(session.user);
  if (!user) return user;
  return Result<std::string>::ok("{\"token\":" + *token + ",\"user\":" + *user + "}");
}

Result<IdeSession> parse_ide_session(std::string_view text) {
  json::ParseDetails details;
  auto parsed = json::parse_strict(text, &details);
  if (!parsed) return fail(parsed.error);
  const Json& v = *parsed;
  const std::string at_end = " at " + json::position_text(text, details.value_end);
  const std::string expected = std::string(describe_ide_session());

  auto token_from = [&](const Json& t) -> Result<std::string> {
    if (!t.is_string())
      return Result<std::string>::fail("invalid type: " + json::describe_value(t) + ", expected a string" + at_end);
    return Result<std::string>::ok(t.get<std::string>());
  };

  if (v.is_object()) {
    bool seen_token = false, seen_user = false;
    for (std::size_t i = 0; i < details.top_level_keys.size(); ++i) {
      const std::string& k = details.top_level_keys[i];
      bool* seen = k == "token" ? &seen_token : k == "user" ? &seen_user : nullptr;
      if (!seen) continue;
      if (*seen) {
        std::size_t at = i < details.top_level_key_ends.size() ? details.top_level_key_ends[i] : details.value_end;
        return fail("duplicate field `" + k + "` at " + json::position_text(text, at > 0 ? at - 1 : 0));
      }
      *seen = true;
    }
    if (!seen_token) return fail("missing field `token`" + at_end);
    if (!seen_user) return fail("missing field `user`" + at_end);
    auto token = token_from(v.at("token"));
    if (!token) return fail(token.error);
    return Result<IdeSession>::ok(IdeSession{std::move(*token), v.at("user")});
  }
  if (v.is_array()) {
    if (v.size() < 2)
      return fail("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with 2 elements" +
                  at_end);
    if (v.size() > 2) return fail("trailing characters" + at_end);
    auto token = token_from(v[0]);
    if (!token) return fail(token.error);
    return Result<IdeSession>::ok(IdeSession{std::move(*token), v[1]});
  }
  return fail("invalid type: " + json::describe_value(v) + ", expected " + expected + at_end);
}

CommandResult read_ide_session() {
  auto path = ide_session_path();
  if (!path) return CommandResult::failure(path.error);
  vexal::platform::FileInfo info;
  if (vexal::platform::file_info_nofollow(*path, info)) return CommandResult::null_value();
  std::string text;
  if (auto ec = vexal::platform::read_private_file(*path, text)) return CommandResult::failure(os_error_text(ec));
  if (!text::is_valid_utf8(text)) return CommandResult::failure(std::string(text::kInvalidUtf8));
  auto session = parse_ide_session(text);
  if (!session) return CommandResult::failure(session.error);
  auto token = secrets::unprotect_token(session->token);
  if (!token) return CommandResult::failure(token.error);
  if (text::is_blank(*token)) return CommandResult::null_value();
  session->token = std::move(*token);
  auto out = serialize_ide_session(*session);
  if (!out) return CommandResult::failure(out.error);
  return CommandResult::success(std::move(*out));
}

CommandResult write_ide_session(const std::string& token, const nlohmann::json& user) {
  if (text::is_blank(token)) return CommandResult::failure(std::string(kMissingToken));
  auto path = ide_session_path();
  if (!path) return CommandResult::failure(path.error);
  auto protected_token = secrets::protect_token(token);
  if (!protected_token) return CommandResult::failure(protected_token.error);
  auto bytes = serialize_ide_session(IdeSession{std::move(*protected_token), user});
  if (!bytes) return CommandResult::failure(bytes.error);
  if (auto ec = vexal::platform::create_folders(path->parent_path(), 0700))
    return CommandResult::failure(os_error_text(ec));
  vexal::platform::WriteOptions options;
  options.in_place_fallback = true;
  if (auto ec = vexal::platform::write_file_replacing(*path, *bytes, options))
    return CommandResult::failure(os_error_text(ec));
  return CommandResult::null_value();
}

CommandResult clear_ide_session() {
  auto path = ide_session_path();
  if (!path) return CommandResult::failure(path.error);
  vexal::platform::FileInfo info;
  if (vexal::platform::file_info_nofollow(*path, info)) return CommandResult::null_value();
  if (auto ec = vexal::platform::remove_file(*path)) {
    // A session that stays on disk would sign the user back in at the next
    // start; a blank token reads as no session. The failure is still reported.
    vexal::platform::WriteOptions options;
    options.in_place_fallback = true;
    (void)vexal::platform::write_file_replacing(*path, R"({"token":"","user":null})", options);
    return CommandResult::failure(os_error_text(ec));
  }
  return CommandResult::null_value();
}

}  // namespace vexal::ide::ide_session
