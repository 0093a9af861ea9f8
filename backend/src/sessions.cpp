// Who is asking, their IDE sessions (project context pushed by the page) and chat titles.
#include "sessions.hpp"

#include <regex>

#include "quota.hpp"

namespace vexal::backend {

namespace {

constexpr size_t kMaxToolsJson = 1 << 20;
constexpr size_t kMaxSkillsPrompt = 256 * 1024;
constexpr size_t kMaxFileText = 512 * 1024;
constexpr size_t kMaxFiles = 64;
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

std::optional<User> IdeSessions::require_user(const Request& req, Response& res) {
  auto u = accounts_.authenticate(bearer_of(req));
  if (!u) ide_error(res, 401, kSessionExpired);
  return u;
}

bool IdeSessions::session_id_form(const std::string& id) {
  static const std::regex kId("^ses_[A-Za-z0-9_-]{22}$");
  return std::regex_match(id, kId);
}

void IdeSessions::no_such_session(Response& res) { ide_error(res, 404, "Session not found"); }

std::optional<IdeSessionRecord> IdeSessions::owned_session(const std::string& id, const User& u, Response& res) {
  std::optional<IdeSessionRecord> rec;
  if (session_id_form(id)) rec = store_.session(id);
  // Another user's session reads exactly like a missing one.
  if (!rec || rec->user_id != u.id) {
    no_such_session(res);
    return std::nullopt;
  }
  return rec;
}

std::optional<IdeSessions::IdeRequest> IdeSessions::ide_request(const Request& req, Response& res, Needs needs,
                                                                const BodyLimits* body) {
  auto u = require_user(req, res);
  if (!u) return std::nullopt;
  IdeRequest r{std::move(*u), std::nullopt, Json()};
  if (needs == Needs::user_session) {
    r.session = owned_session(req.matches[1], r.user, res);
    if (!r.session) return std::nullopt;
  }
  if (body) {
    auto read = json_body(req, *body);
    if (!read.too_large.empty()) {
      ide_error(res, 413, read.too_large);
      return std::nullopt;
    }
    if (!read.json || !read.json->is_object()) {
      ide_error(res, 400, "The request body must be a JSON object.");
      return std::nullopt;
    }
    r.body = std::move(*read.json);
  }
  return r;
}

// Reads the project form's keys that are present; false (and a 400) on a wrong type or size.
bool IdeSessions::read_project_form(const Json& b, ProjectContextUpdate& u, Response& res) {
  auto str = [&](const char* key, std::optional<std::string>& out, size_t cap) {
    if (!b.contains(key)) return true;
    const Json& v = b[key];
    if (v.is_null()) {
      out = std::string();
      return true;
    }
    if (!v.is_string()) {
      ide_error(res, 400, std::string(key) + " must be a string.");
      return false;
    }
    if (v.get_ref<const std::string&>().size() > cap) {
      ide_error(res, 413, std::string(key) + " is too large.");
      return false;
    }
    // No store keeps a NUL character in these as it is (PostgreSQL refuses one in text).
    if (v.get_ref<const std::string&>().find('\0') != std::string::npos) {
      ide_error(res, 400, std::string(key) + " must not hold a NUL character.");
      return false;
    }
    out = v.get<std::string>();
    return true;
  };
  if (!str("projectName", u.project_name, 4096) || !str("projectPath", u.project_path, 4096) ||
      !str("skillsPrompt", u.skills_prompt, kMaxSkillsPrompt))
    return false;
  if (b.contains("tools") && !b["tools"].is_null()) {
    if (!b["tools"].is_array()) {
      ide_error(res, 400, "tools must be a list.");
      return false;
    }
    std::string t = dump_json(b["tools"]);
    if (t.size() > kMaxToolsJson) {
      ide_error(res, 413, "The tool list is too large.");
      return false;
    }
    u.tools_json = t;
  }
  return true;
}

void IdeSessions::create(const Request& req, Response& res) {
  auto in = ide_request(req, res, Needs::user, &kProjectForm);
  if (!in) return;
  ProjectContextUpdate p;
  if (!read_project_form(in->body, p, res)) return;
  IdeSessionRecord r;
  r.id = "ses_" + base64url(random_bytes(16));
  r.user_id = in->user.id;
  auto none_if_empty = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? v : std::optional<std::string>();
  };
  r.project_name = none_if_empty(p.project_name);
  r.project_path = none_if_empty(p.project_path);
  r.skills_prompt = p.skills_prompt;
  r.tools_json = p.tools_json.value_or("[]");
  r.created_at = r.updated_at = clock_.now();
  store_.create_session(r);
  OrderedJson sj;
  sj["id"] = r.id;
  sj["createdAt"] = iso8601(r.created_at);
  sj["projectName"] = r.project_name ? OrderedJson(*r.project_name) : OrderedJson(nullptr);
  sj["projectPath"] = r.project_path ? OrderedJson(*r.project_path) : OrderedJson(nullptr);
  send_json(res, 201, dump_json(OrderedJson{{"session", sj}}));
}

void IdeSessions::push_context(const Request& req, Response& res) {
  auto in = ide_request(req, res, Needs::user_session, &kProjectForm);
  if (!in) return;
  const Json& body = in->body;
  const IdeSessionRecord& rec = *in->session;
  ProjectContextUpdate p;
  if (!read_project_form(body, p, res)) return;
  std::map<std::string, std::string> files;
  if (const Json* f_member = member(body, "files"); f_member && !f_member->is_null()) {
    const Json& f = *f_member;
    if (!f.is_object()) return ide_error(res, 400, "files must map paths to texts.");
    for (auto& [path, text] : f.items()) {
      if (!text.is_string()) return ide_error(res, 400, "files must map paths to texts.");
      if (path.empty() || path.size() > 4096) return ide_error(res, 400, "A file path is empty or too long.");
      if (path.find('\0') != std::string::npos) return ide_error(res, 400, "A file path holds a NUL character.");
      std::string t = text.get<std::string>();
      if (t.size() > kMaxFileText) {
        t.resize(text::complete_prefix(t.substr(0, kMaxFileText)));
        t += "\n[... the rest of this file was cut: it is longer than 512 KiB ...]";
      }
      files[path] = std::move(t);
    }
    if (files.size() > kMaxFiles) return ide_error(res, 413, "At most 64 files can be pushed at once.");
  }
  int64_t now = clock_.now();
  if (p.project_name || p.project_path || p.skills_prompt || p.tools_json)
    store_.update_session_project(rec.id, p, now);
  if (!files.empty()) store_.merge_session_files(rec.id, files, now, kMaxFiles);
  send_json(res, 200, "{\"ok\":true}");
}

void IdeSessions::title(const Request& req, Response& res) {
  if (!ide_request(req, res, Needs::user)) return;
  auto read = json_body(req, kTitleBody);
  if (!read.too_large.empty()) return ide_error(res, 413, read.too_large);
  const Json* message = read.json ? member(*read.json, "message") : nullptr;
  if (!message || !message->is_string()) return ide_error(res, 400, "message must be a string.");
  std::string m = message->get<std::string>();
  auto cps = text::code_points(m);
  if (cps.size() > kMaxTitleInput) {
    std::string cut;
    for (size_t i = 0; i < kMaxTitleInput; ++i) cut += cps[i];
    m = cut;
  }
  std::optional<std::string> t;
  if (titles_) t = titles_->title(m);
  if (!t) t = heuristic_title(m);
  send_json(res, 200, dump_json(Json{{"title", *t}}));
}

void IdeSessions::quota(const Request& req, Response& res) {
  auto in = ide_request(req, res, Needs::user);
  if (!in) return;
  int64_t now = clock_.now();
  UsageWindow five_hour = store_.usage(in->user.id, "5h");
  UsageWindow week = store_.usage(in->user.id, "week");
  send_json(res, 200, dump_json(OrderedJson{{"quota", quota_json(in->user, now, five_hour, week)}}));
}

}  // namespace vexal::backend
