/*
 * Keeps one session, a token and a user value, in a JSON file, and answers each command from that
 * file with nothing held in memory between calls. Writing protects the token, serializes the pair
 * and replaces the file; reading parses the file, unprotects the token and serializes the pair
 * again for the caller. The same serializer therefore sees the protected token on the way in and
 * the plain one on the way out. Each step hands its error text up unchanged, and the first failure
 * ends the command.
 */
#include "lib/ide_session.h"

#include "common/json_strict.h"
#include "common/known_folders.h"
#include "common/os_error.h"
#include "common/secure_files.h"
#include "common/utf8.h"
#include "lib/token_protection.h"

namespace vexal::ide::ide_session {
namespace {

using common::json::Json;

common::Result<IdeSession> fail(std::string text) { return common::Result<IdeSession>::fail(std::move(text)); }

}  // namespace

std::string_view describe_ide_session() { return "struct IdeSession"; }

// All three commands start here, so a missing profile folder or an error from own_folder stops
// them before they touch the session file.
common::Result<std::filesystem::path> ide_session_path() {
  auto home = common::platform::profile_folder();
  if (!home) return common::Result<std::filesystem::path>::fail(std::string(kHomeNotFound));
  if (auto folder = common::platform::own_folder(*home / ".vexal-ide"); !folder)
    return common::Result<std::filesystem::path>::fail(folder.error);
  return common::Result<std::filesystem::path>::ok(*home / ".vexal-ide" / "session.json");
}

common::Result<std::string> serialize_ide_session(const IdeSession& session) {
  auto token = common::json::write_compact(Json(session.token));
  if (!token) return token;
  auto user = common::json::write_compact(session.user);
  if (!user) return user;
  return common::Result<std::string>::ok("{\"token\":" + *token + ",\"user\":" + *user + "}");
}

// The token comes back exactly as stored; read_ide_session unprotects it afterwards.
common::Result<IdeSession> parse_ide_session(std::string_view text) {
  common::json::ParseDetails details;
  auto parsed = common::json::parse_strict(text, &details);
  if (!parsed) return fail(parsed.error);
  const Json& v = *parsed;
  // The shape is checked after the whole text has parsed, so these errors carry the position of
  // the value's end, not that of the offending member.
  const std::string at_end = " at " + common::json::position_text(text, details.value_end);
  const std::string expected = std::string(describe_ide_session());

  auto token_from = [&](const Json& t) -> common::Result<std::string> {
    if (!t.is_string())
      return common::Result<std::string>::fail("invalid type: " + common::json::describe_value(t) +
                                               ", expected a string" + at_end);
    return common::Result<std::string>::ok(t.get<std::string>());
  };

  if (v.is_object()) {
    bool seen_token = false, seen_user = false;
    // A parsed object holds one value per key, so repeats show only in the recorded key list. With
    // {"token":"a","token":"b"}, the first key sets seen_token and the second finds it set and
    // fails.
    for (std::size_t i = 0; i < details.top_level_keys.size(); ++i) {
      const std::string& k = details.top_level_keys[i];
      bool* seen = k == "token" ? &seen_token : k == "user" ? &seen_user : nullptr;
      if (!seen) continue;
      if (*seen) {
        // The reported position is one before the recorded key end. The zero check keeps the
        // unsigned subtraction from wrapping, and a key without a recorded end falls back to the
        // end of the value.
        std::size_t at = i < details.top_level_key_ends.size() ? details.top_level_key_ends[i] : details.value_end;
        return fail("duplicate field `" + k + "` at " + common::json::position_text(text, at > 0 ? at - 1 : 0));
      }
      *seen = true;
    }
    if (!seen_token) return fail("missing field `token`" + at_end);
    if (!seen_user) return fail("missing field `user`" + at_end);
    // Both members are known to exist by now, so at() cannot throw here.
    auto token = token_from(v.at("token"));
    if (!token) return fail(token.error);
    return common::Result<IdeSession>::ok(IdeSession{std::move(*token), v.at("user")});
  }
  // The array form needs exactly two elements: ["t"] fails with "invalid length 1", while three
  // elements fail as trailing characters.
  if (v.is_array()) {
    if (v.size() < 2)
      return fail("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with 2 elements" +
                  at_end);
    if (v.size() > 2) return fail("trailing characters" + at_end);
    auto token = token_from(v[0]);
    if (!token) return fail(token.error);
    return common::Result<IdeSession>::ok(IdeSession{std::move(*token), v[1]});
  }
  return fail("invalid type: " + common::json::describe_value(v) + ", expected " + expected + at_end);
}

common::CommandResult read_ide_session() {
  auto path = ide_session_path();
  if (!path) return common::CommandResult::failure(path.error);
  common::platform::FileInfo info;
  // Any error from this lookup, a missing file included, answers null; a failure to read the file
  // afterwards is reported as an error.
  if (common::platform::file_info_nofollow(*path, info)) return common::CommandResult::null_value();
  std::string text;
  if (auto ec = common::platform::read_private_file(*path, text))
    return common::CommandResult::failure(common::os_error_text(ec));
  if (!common::text::is_valid_utf8(text))
    return common::CommandResult::failure(std::string(common::text::kInvalidUtf8));
  auto session = parse_ide_session(text);
  if (!session) return common::CommandResult::failure(session.error);
  auto token = secrets::unprotect_token(session->token);
  if (!token) return common::CommandResult::failure(token.error);
  if (common::text::is_blank(*token)) return common::CommandResult::null_value();
  // Only the copy in memory gets the plain token; the file keeps the protected one.
  session->token = std::move(*token);
  auto out = serialize_ide_session(*session);
  if (!out) return common::CommandResult::failure(out.error);
  return common::CommandResult::success(std::move(*out));
}

common::CommandResult write_ide_session(const std::string& token, const nlohmann::json& user) {
  if (common::text::is_blank(token)) return common::CommandResult::failure(std::string(kMissingToken));
  auto path = ide_session_path();
  if (!path) return common::CommandResult::failure(path.error);
  // Protecting and serializing come before the write, so a failure in either leaves the stored
  // session as it was.
  auto protected_token = secrets::protect_token(token);
  if (!protected_token) return common::CommandResult::failure(protected_token.error);
  auto bytes = serialize_ide_session(IdeSession{std::move(*protected_token), user});
  if (!bytes) return common::CommandResult::failure(bytes.error);
  if (auto ec = common::platform::create_folders(path->parent_path(), 0700))
    return common::CommandResult::failure(common::os_error_text(ec));
  common::platform::WriteOptions options;
  options.in_place_fallback = true;
  if (auto ec = common::platform::write_file_replacing(*path, *bytes, options))
    return common::CommandResult::failure(common::os_error_text(ec));
  return common::CommandResult::null_value();
}

common::CommandResult clear_ide_session() {
  auto path = ide_session_path();
  if (!path) return common::CommandResult::failure(path.error);
  common::platform::FileInfo info;
  // Having no file counts as success, so clearing twice is fine.
  if (common::platform::file_info_nofollow(*path, info)) return common::CommandResult::null_value();
  if (auto ec = common::platform::remove_file(*path)) {
    // A session that stays on disk would sign the user back in at the next
    // start; a blank token reads as no session. The failure is still reported.
    common::platform::WriteOptions options;
    options.in_place_fallback = true;
    (void)common::platform::write_file_replacing(*path, R"({"token":"","user":null})", options);
    // The error is the removal's own, whether or not the overwrite worked.
    return common::CommandResult::failure(common::os_error_text(ec));
  }
  return common::CommandResult::null_value();
}

}  // namespace vexal::ide::ide_session
