#include "server_manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "log.hpp"
#include "mcp_session.hpp"
#include "process.hpp"
#include "store.hpp"
#include "transport.hpp"

namespace vexal::bridge {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

static std::string format_duration(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

Answer error_answer(int status, const std::string& text) { return Answer{status, Json{{"error", text}}}; }

void elide_binary(Json& content) {
  if (!content.is_array()) return;
  auto note = [](const Json& holder, const std::string& data) {
    std::string mime = holder.contains("mimeType") && holder["mimeType"].is_string()
                           ? holder["mimeType"].get<std::string>()
                           : std::string("binary data");
    return "[" + mime + ", " + std::to_string(data.size()) + " bytes of base64 omitted]";
  };
  for (auto& item : content) {
    if (!item.is_object()) continue;
    std::string type = item.value("type", "");
    if ((type == "image" || type == "audio") && item.contains("data") && item["data"].is_string())
      item["data"] = note(item, item["data"].get<std::string>());
    if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
      auto& res = item["resource"];
      if (res.contains("blob") && res["blob"].is_string()) res["blob"] = note(res, res["blob"].get<std::string>());
    }
  }
}

Answer map_call_result(const Json& result) {
  Json content = result.is_object() && result.contains("content") ? result["content"] : Json::array();
  if (result.is_object() && result.value("isError", false)) {
    std::string text;
    if (content.is_array())
      for (const auto& item : content)
        if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string()) {
          if (!text.empty()) text += "\n";
          text += item["text"].get<std::string>();
        }
    return error_answer(502, text.empty() ? "Tool reported an error" : text);
  }
  elide_binary(content);
  Json out = {{"content", content}};
  if (result.is_object() && result.contains("structuredContent"))
    out["structuredContent"] = result["structuredContent"];
  return Answer{200, Json{{"result", out}}};
}

std::optional<ServerConfig> config_from_request(const Json& body, std::string& err) {
  if (!body.is_object()) {
    err = "The body must be a JSON object";
    return std::nullopt;
  }
  ServerConfig c;
  if (!body.contains("name") || !body["name"].is_string() ||
      trim_white_space(body["name"].get<std::string>()).empty()) {
    err = "'name' must be a non-blank string";
    return std::nullopt;
  }
  c.name = body["name"];
  c.type = "stdio";
  if (body.contains("type") && !body["type"].is_null()) {
    if (!body["type"].is_string()) {
      err = "'type' must be \"stdio\" or \"http\"";
      return std::nullopt;
    }
    std::string t = body["type"];
    if (!t.empty()) c.type = t;
  }
  if (c.type == "stdio") {
    if (!body.contains("command") || !body["command"].is_string() ||
        trim_white_space(body["command"].get<std::string>()).empty()) {
      err = "'command' must be a non-blank string for a stdio server";
      return std::nullopt;
    }
    c.command = body["command"];
    if (body.contains("args") && !body["args"].is_null()) {
      if (!body["args"].is_array()) {
        err = "'args' must be a list of strings";
        return std::nullopt;
      }
      for (const auto& a : body["args"]) {
        if (!a.is_string()) {
          err = "'args' must be a list of strings";
          return std::nullopt;
        }
        c.args.push_back(a);
      }
    }
  } else if (c.type == "http") {
    std::string url = body.contains("url") && body["url"].is_string() ? body["url"].get<std::string>() : "";
    url = trim_white_space(url);
    if (!parse_url(url)) {
      err = "'url' must be an http or https address with a host";
      return std::nullopt;
    }
    c.url = url;
  } else {
    err = "'type' must be \"stdio\" or \"http\"";
    return std::nullopt;
  }
  c.id = server_id_from_name(c.name);
  c.enabled = true;
  return c;
}

// ---------------------------------------------------------------------------------------------

class ServerEntry : public std::enable_shared_from_this<ServerEntry> {
 public:
  ServerEntry(ServerConfig cfg, const Settings& settings, ServerManager& manager)
      : cfg_(std::move(cfg)), settings_(settings), manager_(manager) {}
  ~ServerEntry() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    stop();
  }

  ServerConfig config() {
    std::lock_guard lock(m_);
    return cfg_;
  }
  const std::string& id() const { return cfg_.id; }      // fixed for the entry's life
  const std::string& name() const { return cfg_.name; }  // fixed for the entry's life
  bool enabled() {
    std::lock_guard lock(m_);
    return cfg_.enabled;
  }
  void set_enabled(bool on) {
    std::lock_guard lock(m_);
    cfg_.enabled = on;
  }

  void seed_tools(const Json& tools, int64_t fetched_at) {
    std::lock_guard lock(m_);
    tools_ = Json::array();
    for (const auto& t : tools)  // the cache is a file: keep only what a tool list could hold
      if (t.is_object() && t.contains("name") && t["name"].is_string()) tools_.push_back(t);
    tools_known_ = true;
    fetched_at_ = fetched_at;
  }

  struct View {
    std::string status, last_error;
    Json tools;
    bool tools_known;
    int64_t fetched_at;
  };
  View view() {
    std::lock_guard lock(m_);
    return View{status_, last_error_, tools_, tools_known_, fetched_at_};
  }

  bool offers(const std::string& tool) {
    std::lock_guard lock(m_);
    for (const auto& t : tools_)
      if (t.is_object() && t.contains("name") && t["name"] == tool) return true;
    return false;
  }
  bool tools_known() {
    std::lock_guard lock(m_);
    return tools_known_;
  }

  void start() {
    std::lock_guard lock(m_);
    if (thread_.joinable()) return;
    stop_ = false;
    quick_failures_ = 0;
    status_ = "starting";
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // Stops the server and its whole process group; blocks until done.
  void stop() {
    std::shared_ptr<McpSession> s;
    {
      std::lock_guard lock(m_);
      stop_ = true;
      s = session_;
      cv_.notify_all();
    }
    if (s) s->close();
    std::thread t;
    {
      std::lock_guard lock(m_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    std::lock_guard lock(m_);
    status_ = "stopped";
    restart_pending_ = false;
    cv_.notify_all();
  }

  // Waits until the server is ready or has failed for good; false when it is not ready.
  // With `through_restarts`, a failed server whose restart is due is waited for, but only
  // until that one attempt has ended.
  bool wait_ready(Clock::time_point deadline, bool through_restarts) {
    std::unique_lock lock(m_);
    const int failures_at_start = failures_total_;
    cv_.wait_until(lock, deadline, [&] {
      if (stop_ || status_ == "ready" || status_ == "stopped") return true;
      if (status_ != "failed") return false;
      return !(through_restarts && restart_pending_) || failures_total_ > failures_at_start;
    });
    return status_ == "ready";
  }

  Answer call(const std::string& tool, const Json& args) {
    for (int attempt = 0;; ++attempt) {
      if (!enabled()) return error_answer(503, "MCP server '" + name() + "' is disabled");
      if (!wait_ready(Clock::now() + settings_.call_ready_wait, true)) {
        auto v = view();
        std::string why = v.last_error.empty() ? v.status : v.last_error;
        return error_answer(503, "MCP server '" + name() + "' is not running: " + why);
      }
      std::shared_ptr<McpSession> s;
      {
        std::lock_guard lock(m_);
        s = session_;
      }
      if (!s) return error_answer(503, "MCP server '" + name() + "' is not running");
      log::line("call " + id() + "__" + tool);
      auto r = s->request("tools/call", Json{{"name", tool}, {"arguments", args}}, settings_.call_timeout,
                          "The call ran past the bridge's time limit");
      switch (r.kind) {
        case McpSession::Reply::Kind::Result:
          return map_call_result(r.result);
        case McpSession::Reply::Kind::Error: {
          const Json& e = r.error;
          bool expired = e.contains("data") && e["data"].is_object() && e["data"].value("sessionExpired", false);
          if (expired && attempt == 0) {
            // The server forgot our session: connect again once and repeat the call.
            log::line("'" + name() + "' ended the session; connecting again");
            reconnect();
            continue;
          }
          return error_answer(502, describe_error(e));
        }
        case McpSession::Reply::Kind::Timeout:
          log::line("call " + id() + "__" + tool + " ran out of time; cancelled");
          return error_answer(504, "MCP server '" + name() + "' did not answer '" + tool + "' within " +
                                       format_duration(settings_.call_timeout) + "; the call was cancelled");
        case McpSession::Reply::Kind::Closed:
          return error_answer(502, "MCP server '" + name() + "' exited during the call");
        case McpSession::Reply::Kind::SendFailed:
          return error_answer(502, "MCP server '" + name() + "' cannot be reached: " + r.text);
      }
    }
  }

  static std::string describe_error(const Json& e) {
    std::string code = e.contains("code") ? e["code"].dump() : "?";
    std::string msg = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
    return "MCP error " + code + ": " + msg;
  }

 private:
  static std::string describe(const McpSession::Reply& r, const std::string& what, std::chrono::milliseconds limit) {
    switch (r.kind) {
      case McpSession::Reply::Kind::Error:
        return describe_error(r.error);
      case McpSession::Reply::Kind::Timeout:
        return "no answer to " + what + " within " + format_duration(limit);
      default:
        return r.text;
    }
  }

  static int http_status_of(const McpSession::Reply& r) {
    if (r.kind != McpSession::Reply::Kind::Error) return -1;
    const Json& e = r.error;
    if (!e.contains("data") || !e["data"].is_object()) return -1;
    return e["data"].value("httpStatus", -1);
  }

  std::unique_ptr<Transport> make_transport(bool sse) {
    if (cfg_.type == "stdio") {
      StdioOptions o;
      o.command = cfg_.command;
      o.args = cfg_.args;
      o.env = child_env();
      o.log_name = cfg_.name;
      o.stop_grace_ms = settings_.stop_grace_ms;
      return make_stdio_transport(std::move(o));
    }
    auto url = *parse_url(cfg_.url);
    return sse ? make_sse_transport(url, cfg_.name) : make_streamable_http_transport(url, cfg_.name);
  }

  std::vector<std::string> child_env();

  // One connection attempt: open, handshake, first tool list. Null with a reason on failure.
  std::shared_ptr<McpSession> connect(std::string& err, Json& tools) {
    bool sse = false;
    if (cfg_.type == "http") {
      auto path = parse_url(cfg_.url)->path();
      sse = path.size() >= 4 && path.compare(path.size() - 4, 4, "/sse") == 0;
    }
    for (;;) {
      auto s = std::make_shared<McpSession>(make_transport(sse));
      {
        std::lock_guard lock(m_);
        if (stop_) return nullptr;
        session_ = s;  // so that stop() can interrupt the handshake
      }
      std::weak_ptr<ServerEntry> weak = shared_from_this();
      bool ok = s->open(
          [weak](const std::string& reason) {
            if (auto self = weak.lock()) self->peer_closed(reason);
          },
          [weak] {
            if (auto self = weak.lock()) self->request_relist();
          },
          err);
      if (!ok) return fail(s);
      auto r = s->request("initialize",
                          Json{{"protocolVersion", "2025-06-18"},
                               {"capabilities", Json::object()},
                               {"clientInfo", {{"name", "vexal-mcp-bridge"}, {"version", VEXAL_BRIDGE_VERSION}}}},
                          settings_.init_timeout);
      if (!r.ok()) {
        int st = http_status_of(r);
        if (cfg_.type == "http" && !sse && (st == 400 || st == 404 || st == 405)) {
          // Not a Streamable HTTP endpoint: try the older HTTP+SSE transport.
          log::line("'" + cfg_.name + "' answered HTTP " + std::to_string(st) + " to initialize; trying SSE");
          s->close();
          sse = true;
          continue;
        }
        err = describe(r, "initialize", settings_.init_timeout);
        return fail(s);
      }
      static const char* const kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
      std::string version =
          r.result.is_object() && r.result.contains("protocolVersion") && r.result["protocolVersion"].is_string()
              ? r.result["protocolVersion"].get<std::string>()
              : "";
      if (std::find(std::begin(kVersions), std::end(kVersions), version) == std::end(kVersions)) {
        err = "unsupported MCP protocol version '" + version + "'";
        return fail(s);
      }
      s->transport().set_protocol_version(version);
      s->notify("notifications/initialized", Json());
      if (!list_tools(*s, tools, err)) return fail(s);
      return s;
    }
  }

  std::shared_ptr<McpSession> fail(const std::shared_ptr<McpSession>& s) {
    s->close();
    std::lock_guard lock(m_);
    if (session_ == s) session_.reset();
    return nullptr;
  }

  bool list_tools(McpSession& s, Json& tools, std::string& err) {
    tools = Json::array();
    std::set<std::string> seen_cursors;
    Json params = Json::object();
    for (int page = 0; page < 1000; ++page) {
      auto r = s.request("tools/list", params, settings_.list_timeout);
      if (!r.ok()) {
        err = describe(r, "tools/list", settings_.list_timeout);
        return false;
      }
      if (r.result.contains("tools") && r.result["tools"].is_array())
        for (const auto& t : r.result["tools"])
          if (t.is_object() && t.contains("name") && t["name"].is_string()) tools.push_back(t);
      if (!r.result.contains("nextCursor") || !r.result["nextCursor"].is_string()) return true;
      std::string cursor = r.result["nextCursor"];
      if (!seen_cursors.insert(cursor).second) return true;  // a looping cursor ends the list
      params = Json{{"cursor", cursor}};
    }
    return true;
  }

  void peer_closed(const std::string& reason) {
    std::lock_guard lock(m_);
    peer_closed_ = true;
    peer_reason_ = reason;
    cv_.notify_all();
  }
  void request_relist() {
    std::lock_guard lock(m_);
    relist_ = true;
    cv_.notify_all();
  }
  void reconnect() {
    std::lock_guard lock(m_);
    reconnect_ = true;
    status_ = "starting";
    cv_.notify_all();
  }

  void run() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (stop_) break;
        status_ = "starting";
        peer_closed_ = relist_ = reconnect_ = false;
        cv_.notify_all();
      }
      auto started = Clock::now();
      std::string err;
      Json tools;
      auto s = connect(err, tools);
      bool immediate = false;
      if (s) {
        {
          std::lock_guard lock(m_);
          status_ = "ready";
          last_error_.clear();
          restart_pending_ = false;
          tools_ = tools;
          tools_known_ = true;
          fetched_at_ = now_ms();
          cv_.notify_all();
        }
        log::line("'" + cfg_.name + "' ready with " + std::to_string(tools.size()) + " tools");
        manager_.tools_updated();
        for (;;) {
          std::unique_lock lock(m_);
          cv_.wait(lock, [&] { return stop_ || relist_ || peer_closed_ || reconnect_; });
          if (stop_) break;
          if (peer_closed_) {
            err = peer_reason_;
            break;
          }
          if (reconnect_) {
            err = "the server ended the session";
            immediate = true;
            break;
          }
          relist_ = false;
          lock.unlock();
          Json fresh;
          std::string list_err;
          if (list_tools(*s, fresh, list_err)) {
            {
              std::lock_guard l2(m_);
              tools_ = fresh;
              fetched_at_ = now_ms();
            }
            log::line("'" + cfg_.name + "' changed its tools: now " + std::to_string(fresh.size()));
            manager_.tools_updated();
          } else {
            log::line("'" + cfg_.name + "' tools/list after a change failed: " + list_err);
          }
        }
        s->close();
        std::lock_guard lock(m_);
        if (session_ == s) session_.reset();
      }
      std::unique_lock lock(m_);
      if (stop_) break;
      if (immediate) continue;
      quick_failures_ = (Clock::now() - started < 30s) ? quick_failures_ + 1 : 1;
      last_error_ = err;
      status_ = "failed";
      ++failures_total_;
      log::line("'" + cfg_.name + "' failed: " + err);
      if (quick_failures_ >= 5) {
        restart_pending_ = false;
        cv_.notify_all();
        log::line("'" + cfg_.name + "' failed 5 times in a row; not restarted until enabled again");
        cv_.wait(lock, [&] { return stop_; });
        break;
      }
      restart_pending_ = true;
      cv_.notify_all();
      auto delay = settings_.restart_base * std::min(60, 1 << (quick_failures_ - 1));
      cv_.wait_for(lock, delay, [&] { return stop_; });
      if (stop_) break;
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  ServerConfig cfg_;
  const Settings& settings_;
  ServerManager& manager_;
  std::thread thread_;
  std::shared_ptr<McpSession> session_;
  std::string status_ = "stopped", last_error_, peer_reason_;
  Json tools_ = Json::array();
  bool tools_known_ = false;
  int64_t fetched_at_ = 0;
  bool stop_ = false, relist_ = false, peer_closed_ = false, reconnect_ = false, restart_pending_ = false;
  int quick_failures_ = 0;
  int failures_total_ = 0;
};

std::vector<std::string> ServerEntry::child_env() { return child_environment(settings_.env_drop); }

// ---------------------------------------------------------------------------------------------

namespace {

bool valid_servers_file(const Json& j) {
  if (!j.is_object() || j.value("version", 0) != 1 || !j.contains("servers") || !j["servers"].is_array()) return false;
  for (const auto& s : j["servers"]) {
    if (!s.is_object()) return false;
    for (const char* k : {"id", "name", "type", "command", "url"})
      if (!s.contains(k) || !s[k].is_string()) return false;
    if (!s.contains("args") || !s["args"].is_array() || !s.contains("enabled") || !s["enabled"].is_boolean())
      return false;
    for (const auto& a : s["args"])
      if (!a.is_string()) return false;
    std::string type = s["type"];
    if (type != "stdio" && type != "http") return false;
    if (type == "http" && !parse_url(s["url"].get<std::string>())) return false;
    if (s["id"].get<std::string>().empty()) return false;
  }
  return true;
}

bool valid_cache_file(const Json& j) {
  if (!j.is_object()) return false;
  for (const auto& [id, v] : j.items())
    if (!v.is_object() || !v.contains("tools") || !v["tools"].is_array()) return false;
  return true;
}

Json config_json(const ServerConfig& c) {
  return Json{{"id", c.id},     {"name", c.name}, {"type", c.type},      {"command", c.command},
              {"args", c.args}, {"url", c.url},   {"enabled", c.enabled}};
}

}  // namespace

ServerManager::ServerManager(Settings settings) : settings_(std::move(settings)) {}

ServerManager::~ServerManager() { shutdown(); }

std::vector<std::shared_ptr<ServerEntry>> ServerManager::snapshot() {
  std::lock_guard lock(mutex_);
  return entries_;
}

void ServerManager::load_and_start() {
  std::string servers_path = settings_.state_dir + "/mcp-servers.json";
  std::string cache_path = settings_.state_dir + "/mcp-tools-cache.json";
  Json servers, cache = Json::object();
  if (store::load_json(servers_path, servers, valid_servers_file) == store::LoadResult::Loaded) {
    std::lock_guard lock(mutex_);
    for (const auto& s : servers["servers"]) {
      ServerConfig c{s["id"],  s["name"],   s["type"], s["command"], s["args"].get<std::vector<std::string>>(),
                     s["url"], s["enabled"]};
      bool dup = std::any_of(entries_.begin(), entries_.end(), [&](auto& e) { return e->id() == c.id; });
      if (!dup) entries_.push_back(std::make_shared<ServerEntry>(c, settings_, *this));
    }
  }
  if (store::load_json(cache_path, cache, valid_cache_file) == store::LoadResult::Loaded) {
    for (auto& e : snapshot())
      if (cache.contains(e->id()))
        e->seed_tools(cache[e->id()]["tools"], cache[e->id()]["fetchedAt"].is_number_integer()
                                                   ? cache[e->id()]["fetchedAt"].get<int64_t>()
                                                   : int64_t{0});
  }
  for (auto& e : snapshot())
    if (e->enabled()) e->start();
}

void ServerManager::shutdown() {
  std::vector<std::shared_ptr<ServerEntry>> all;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    all = entries_;
  }
  std::vector<std::thread> stoppers;
  for (auto& e : all) stoppers.emplace_back([e] { e->stop(); });
  for (auto& t : stoppers) t.join();
}

void ServerManager::save_servers() {
  Json list = Json::array();
  for (auto& e : snapshot()) list.push_back(config_json(e->config()));
  std::string err;
  std::lock_guard lock(save_mutex_);
  if (!store::write_file_atomic(settings_.state_dir + "/mcp-servers.json",
                                to_text(Json{{"version", 1}, {"servers", list}}), err))
    log::line(err);
}

void ServerManager::tools_updated() {
  Json cache = Json::object();
  for (auto& e : snapshot()) {
    auto v = e->view();
    if (v.tools_known) cache[e->id()] = Json{{"fetchedAt", v.fetched_at}, {"tools", v.tools}};
  }
  std::string err;
  std::lock_guard lock(save_mutex_);
  if (!store::write_file_atomic(settings_.state_dir + "/mcp-tools-cache.json", to_text(cache), err)) log::line(err);
}

Json ServerManager::record(const std::shared_ptr<ServerEntry>& e) {
  auto c = e->config();
  auto v = e->view();
  return Json{{"id", c.id},
              {"name", c.name},
              {"type", c.type},
              {"command", c.command},
              {"args", c.args},
              {"url", c.url},
              {"enabled", c.enabled},
              {"running", v.status == "ready"},
              {"toolCount", v.tools.size()},
              {"status", v.status},
              {"lastError", v.last_error.empty() ? Json() : Json(v.last_error)}};
}

Json ServerManager::servers_json() {
  Json list = Json::array();
  for (auto& e : snapshot()) list.push_back(record(e));
  return Json{{"servers", list}};
}

Json ServerManager::tools_json(const Json& builtins) {
  Json tools = builtins;
  std::set<std::string> names;
  for (const auto& b : builtins) names.insert(b.value("name", ""));
  for (auto& e : snapshot()) {
    if (!e->enabled()) continue;
    auto v = e->view();
    for (const auto& t : v.tools) {
      std::string exposed = e->id() + "__" + t["name"].get<std::string>();
      if (!names.insert(exposed).second) {
        std::lock_guard lock(clash_mutex_);
        if (logged_clashes_.insert(exposed).second)
          log::line("two tools share the name " + exposed + "; the first is kept");
        continue;
      }
      Json description = t.contains("description") && t["description"].is_string() ? t["description"]
                         : t.contains("title") && t["title"].is_string()           ? t["title"]
                                                                                   : Json("");
      Json schema = t.contains("inputSchema") && t["inputSchema"].is_object()
                        ? t["inputSchema"]
                        : Json{{"type", "object"}, {"properties", Json::object()}};
      tools.push_back(Json{{"name", exposed},
                           {"description", description},
                           {"inputSchema", schema},
                           {"serverId", e->id()},
                           {"serverName", e->name()}});
    }
  }
  return Json{{"tools", tools}};
}

Answer ServerManager::add(const Json& body) {
  std::string err;
  auto cfg = config_from_request(body, err);
  if (!cfg) return error_answer(400, err);
  std::vector<std::shared_ptr<ServerEntry>> replaced;
  auto entry = std::make_shared<ServerEntry>(*cfg, settings_, *this);
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return error_answer(503, "The bridge is stopping");
    auto it = std::remove_if(entries_.begin(), entries_.end(), [&](auto& e) {
      bool same = e->id() == cfg->id || e->name() == cfg->name;
      if (same) replaced.push_back(e);
      return same;
    });
    entries_.erase(it, entries_.end());
    entries_.push_back(entry);
  }
  for (auto& r : replaced) r->stop();
  save_servers();
  if (!replaced.empty()) tools_updated();
  log::line("added server '" + cfg->name + "' (" + cfg->type + ")");
  entry->start();
  entry->wait_ready(Clock::now() + settings_.add_wait, false);
  return Answer{201, Json{{"server", record(entry)}}};
}

Answer ServerManager::remove(const std::string& id) {
  std::shared_ptr<ServerEntry> found;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e->id() == id; });
    if (it == entries_.end()) return error_answer(404, "No MCP server with the id '" + id + "'");
    found = *it;
    entries_.erase(it);
  }
  found->stop();
  save_servers();
  tools_updated();
  log::line("removed server '" + found->name() + "'");
  return Answer{200, Json{{"ok", true}}};
}

Answer ServerManager::patch(const std::string& id, const Json& body) {
  if (!body.is_object() || body.size() != 1 || !body.contains("enabled") || !body["enabled"].is_boolean())
    return error_answer(400, "The body must be {\"enabled\": true or false}");
  bool on = body["enabled"];
  std::shared_ptr<ServerEntry> found;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e->id() == id; });
    if (it == entries_.end()) return error_answer(404, "No MCP server with the id '" + id + "'");
    found = *it;
  }
  found->set_enabled(on);
  save_servers();
  if (on) {
    auto v = found->view();
    if (v.status == "failed" || v.status == "stopped") {
      found->stop();  // a server that gave up is started afresh, its failure count reset
      found->start();
    }
  } else {
    found->stop();
  }
  log::line(std::string(on ? "enabled" : "disabled") + " server '" + found->name() + "'");
  return Answer{200, Json{{"server", record(found)}}};
}

std::optional<Answer> ServerManager::call_exact(const std::string& name, const Json& args) {
  std::shared_ptr<ServerEntry> best;
  std::string best_tool;
  bool best_offers = false;
  for (auto& e : snapshot()) {
    if (!e->enabled()) continue;
    std::string prefix = e->id() + "__";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string tool = name.substr(prefix.size());
    bool offers = e->offers(tool);
    // A server that has not listed its tools yet may still offer it.
    if (!offers && e->tools_known()) continue;
    if (!best || (offers && !best_offers) || (offers == best_offers && e->id().size() > best->id().size())) {
      best = e;
      best_tool = tool;
      best_offers = offers;
    }
  }
  if (!best) return std::nullopt;
  if (!args.is_object()) return error_answer(400, "'args' must be a JSON object for an MCP tool");
  return best->call(best_tool, args);
}

std::optional<Answer> ServerManager::call_bare(const std::string& name, const Json& args) {
  if (name.find("__") != std::string::npos) return std::nullopt;
  std::vector<std::shared_ptr<ServerEntry>> offering;
  for (auto& e : snapshot())
    if (e->enabled() && e->offers(name)) offering.push_back(e);
  if (offering.empty()) return std::nullopt;
  if (offering.size() > 1) {
    std::string names;
    for (auto& e : offering) names += (names.empty() ? "" : ", ") + e->id() + "__" + name;
    return error_answer(409, "Several MCP servers offer '" + name + "'; call one of: " + names);
  }
  if (!args.is_object()) return error_answer(400, "'args' must be a JSON object for an MCP tool");
  return offering[0]->call(name, args);
}

std::optional<Answer> ServerManager::disabled_answer(const std::string& name) {
  for (auto& e : snapshot()) {
    if (e->enabled()) continue;
    std::string prefix = e->id() + "__";
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
      return error_answer(503, "MCP server '" + e->name() + "' is disabled");
  }
  return std::nullopt;
}

}  // namespace vexal::bridge
