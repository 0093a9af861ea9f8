// Who is asking, their IDE sessions (project context pushed by the page) and chat titles.
#include "sessions.h"

#include <regex>

#include "quota.h"

namespace vexal::backend {

namespace {

constexpr size_t kMaxToolsJson = 1 << 20;
constexpr size_t kMaxSkillsPrompt = 256 * 1024;
// In bytes, for one file; a longer text is cut in push_context, not refused.
constexpr size_t kMaxFileText = 512 * 1024;
constexpr size_t kMaxFiles = 64;
// Counted in code points, not bytes.
constexpr size_t kMaxTitleInput = 4000;

// The project form's members, checked while the body is read (a string's text takes its size
// and two quotes); read_project_form checks them exactly afterwards. A tool list of 1 MiB may
// hold many small values.
const BodyLimits kProjectForm{262144,
                              {{"projectName", 4096 + 2, "projectName is too large."},
                               {"projectPath", 4096 + 2, "projectPath is too large."},
                               {"skillsPrompt", kMaxSkillsPrompt + 2, "skillsPrompt is too large."},
                               {"tools", kMaxToolsJson, "The tool list is too large."}}};
const BodyLimits kTitleBody{32, {}};

}  // namespace

// The length follows from create: 16 random bytes are 128 bits, which take 22 base64url characters
// without padding. Changing one side means changing the other.
bool IdeSessions::session_id_form(const std::string& id) {
  static const std::regex kId("^ses_[A-Za-z0-9_-]{22}$");
  return std::regex_match(id, kId);
}

// An id of the wrong form fails here without a store lookup, with the same answer as an unknown
// one.
common::Result<IdeSessionRecord> IdeSessions::owned_session(const std::string& id, const User& u) {
  std::optional<IdeSessionRecord> rec;
  if (session_id_form(id)) rec = store_.session(id);
  // Another user's session reads exactly like a missing one.
  if (!rec || rec->user_id != u.id)
    return common::Result<IdeSessionRecord>::fail(kNoSuchSession, common::ErrorKind::not_found);
  return common::Result<IdeSessionRecord>::ok(std::move(*rec));
}

// The common start of the handlers. The order matters: the caller is authenticated first, then the
// session is checked, and only then is the body parsed, so a caller without a valid token costs no
// JSON parsing. With a null `body` nothing is parsed and the result's body stays a null Json.
common::Result<IdeSessions::IdeRequest> IdeSessions::ide_request(const Request& req, Needs needs,
                                                                 const BodyLimits* body) {
  using R = common::Result<IdeRequest>;
  auto u = accounts_.authenticate(bearer_of(req));
  if (!u) return R::fail(kSessionExpired, common::ErrorKind::unauthorized);
  IdeRequest r{std::move(*u), std::nullopt, Json()};
  if (needs == Needs::user_session) {
    // matches[1] is the id captured by the route's pattern, so Needs::user_session fits only
    // routes whose first group is the session id.
    auto session = owned_session(req.matches[1], r.user);
    if (!session) return R::fail(session);
    r.session = std::move(*session);
  }
  if (body) {
    auto read = json_body(req, *body);
    if (!read) return R::fail(read);
    // From here on handlers may look up keys without checking the body's type again.
    if (!read->is_object()) return R::fail(kNotJsonObject, common::ErrorKind::invalid);
    r.body = std::move(*read);
  }
  return R::ok(std::move(r));
}

// Reads the project form's keys that are present; invalid or too_large on a wrong type or size.
common::Result<ProjectContextUpdate> IdeSessions::read_project_form(const Json& b) {
  using R = common::Result<ProjectContextUpdate>;
  ProjectContextUpdate u;
  // Keeps three cases apart: an absent key leaves `out` unset, a null gives an empty string, and a
  // string is copied. push_context relies on this to tell a field that was not sent from one that
  // was emptied.
  auto str = [&](const char* key, std::optional<std::string>& out, size_t cap) -> common::Result<void> {
    if (!b.contains(key)) return common::Result<void>::ok();
    // The key must be known to exist here: operator[] on a const Json has no defined result for a
    // missing one.
    const Json& v = b[key];
    if (v.is_null()) {
      out = std::string();
      return common::Result<void>::ok();
    }
    if (!v.is_string())
      return common::Result<void>::fail(std::string(key) + " must be a string.", common::ErrorKind::invalid);
    if (v.get_ref<const std::string&>().size() > cap)
      return common::Result<void>::fail(std::string(key) + " is too large.", common::ErrorKind::too_large);
    // No store keeps a NUL character in these as it is (PostgreSQL refuses one in text).
    if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
      return common::Result<void>::fail(std::string(key) + " must not hold a NUL character.",
                                        common::ErrorKind::invalid);
    out = v.get<std::string>();
    return common::Result<void>::ok();
  };
  // All three fields are read before the loop looks at the results; if several are wrong, the
  // first in this order is reported.
  for (const auto& read : {str("projectName", u.project_name, 4096), str("projectPath", u.project_path, 4096),
                           str("skillsPrompt", u.skills_prompt, kMaxSkillsPrompt)})
    if (!read) return R::fail(read);
  // A null list counts as not sent, unlike a null string above, which counts as empty.
  if (b.contains("tools") && !b["tools"].is_null()) {
    if (!b["tools"].is_array()) return R::fail("tools must be a list.", common::ErrorKind::invalid);
    // The cap applies to the text dump_json produces, which is also the text stored, rather than
    // to the bytes the client sent.
    std::string t = dump_json(b["tools"]);
    if (t.size() > kMaxToolsJson) return R::fail("The tool list is too large.", common::ErrorKind::too_large);
    u.tools_json = t;
  }
  return R::ok(std::move(u));
}

Answer IdeSessions::create(const Request& req, Response& res) {
  auto in = ide_request(req, Needs::user, &kProjectForm);
  if (!in) return Answer::fail(in);
  auto p = read_project_form(in->body);
  if (!p) return Answer::fail(p);
  IdeSessionRecord r;
  r.id = "ses_" + base64url(random_bytes(16));
  r.user_id = in->user.id;
  // A name or path sent as null or "" is stored as none and answered as null. The skills prompt
  // does not pass through this, so an empty one stays an empty string.
  auto none_if_empty = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::optional<std::string>();
  };
  r.project_name = none_if_empty(p->project_name);
  r.project_path = none_if_empty(p->project_path);
  r.skills_prompt = p->skills_prompt;
  r.tools_json = p->tools_json.value_or("[]");
  r.created_at = r.updated_at = clock_.now();
  store_.create_session(r);
  OrderedJson sj;
  sj["id"] = r.id;
  sj["createdAt"] = iso8601(r.created_at);
  sj["projectName"] = r.project_name ? OrderedJson(*r.project_name) : OrderedJson(nullptr);
  sj["projectPath"] = r.project_path ? OrderedJson(*r.project_path) : OrderedJson(nullptr);
  send_json(res, 201, dump_json(OrderedJson{{"session", sj}}));
  return Answer::ok();
}

// The whole request is checked before the first write, so a push refused for one bad file or field
// leaves the session as it was.
Answer IdeSessions::push_context(const Request& req, Response& res) {
  auto in = ide_request(req, Needs::user_session, &kProjectForm);
  if (!in) return Answer::fail(in);
  const Json& body = in->body;
  const IdeSessionRecord& rec = *in->session;
  auto p = read_project_form(body);
  if (!p) return Answer::fail(p);
  std::map<std::string, std::string> files;
  if (const Json* f_member = member(body, "files"); f_member && !f_member->is_null()) {
    const Json& f = *f_member;
    if (!f.is_object()) return Answer::fail("files must map paths to texts.", common::ErrorKind::invalid);
    for (auto& [path, text] : f.items()) {
      if (!text.is_string()) return Answer::fail("files must map paths to texts.", common::ErrorKind::invalid);
      if (path.empty() || path.size() > 4096)
        return Answer::fail("A file path is empty or too long.", common::ErrorKind::invalid);
      if (path.find('\0') != std::string::npos)
        return Answer::fail("A file path holds a NUL character.", common::ErrorKind::invalid);
      std::string t = text.get<std::string>();
      if (t.size() > kMaxFileText) {
        // The length to keep is computed from the first 524288 bytes. The notice is appended after
        // the cut, so the stored text can be slightly longer than kMaxFileText.
        t.resize(common::text::complete_prefix(t.substr(0, kMaxFileText)));
        t += "\n[... the rest of this file was cut: it is longer than 512 KiB ...]";
      }
      files[path] = std::move(t);
    }
    if (files.size() > kMaxFiles)
      return Answer::fail("At most 64 files can be pushed at once.", common::ErrorKind::too_large);
  }
  int64_t now = clock_.now();
  // A push of files alone skips this update. A field sent as null still triggers it, because its
  // optional then holds an empty string.
  if (p->project_name || p->project_path || p->skills_prompt || p->tools_json)
    store_.update_session_project(rec.id, *p, now);
  // The check above sees only this push, not files from earlier ones, so the store is given the
  // cap as well.
  if (!files.empty()) store_.merge_session_files(rec.id, files, now, kMaxFiles);
  send_json(res, 200, "{\"ok\":true}");
  return Answer::ok();
}

// Reads the body itself instead of passing kTitleBody to ide_request: only an oversized body keeps
// its own error, while malformed JSON gets the same answer as a missing or non-string message.
Answer IdeSessions::title(const Request& req, Response& res) {
  if (auto in = ide_request(req, Needs::user); !in) return Answer::fail(in);
  auto read = json_body(req, kTitleBody);
  if (!read && read.kind == common::ErrorKind::too_large) return Answer::fail(read);
  const Json* message = read ? member(*read, "message") : nullptr;
  if (!message || !message->is_string()) return Answer::fail("message must be a string.", common::ErrorKind::invalid);
  std::string m = message->get<std::string>();
  auto cps = common::text::code_points(m);
  // Cutting by whole code points never splits a multi-byte character; the 4000 kept may take up to
  // 16000 bytes in UTF-8.
  if (cps.size() > kMaxTitleInput) {
    std::string cut;
    for (size_t i = 0; i < kMaxTitleInput; ++i) cut += cps[i];
    m = cut;
  }
  std::optional<std::string> t;
  // titles_ is null when the server has no upstream model, and title() may also give nothing.
  // Either way heuristic_title supplies the answer, so the client gets a title without having to
  // handle that failure.
  if (titles_) t = titles_->title(m);
  if (!t) t = heuristic_title(m);
  send_json(res, 200, dump_json(Json{{"title", *t}}));
  return Answer::ok();
}

Answer IdeSessions::quota(const Request& req, Response& res) {
  // No body limits are passed, so anything sent along with the request is left unparsed.
  auto in = ide_request(req, Needs::user);
  if (!in) return Answer::fail(in);
  int64_t now = clock_.now();
  UsageWindow five_hour = store_.usage(in->user.id, "5h");
  UsageWindow week = store_.usage(in->user.id, "week");
  send_json(res, 200, dump_json(OrderedJson{{"quota", quota_json(in->user, now, five_hour, week)}}));
  return Answer::ok();
}

}  // namespace vexal::backend
