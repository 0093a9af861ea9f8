// The set of MCP servers: their stored records, the tool list they offer together, and which
// server a call goes to.
#include "server_manager.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "log.h"
#include "server_entry.h"
#include "store.h"

namespace vexal::bridge {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

ServerManager::ServerManager(Settings settings) : settings_(std::move(settings)) {}

// Each entry keeps references to settings_ and to this manager, so the servers are stopped before
// those members are destroyed.
ServerManager::~ServerManager() { shutdown(); }

// Copies the list under mutex_ so that callers can go through it without the lock. The shared
// pointers keep an entry alive even if add() or remove() takes it out meanwhile.
std::vector<std::shared_ptr<ServerEntry>> ServerManager::snapshot() {
  std::lock_guard lock(mutex_);
  return entries_;
}

void ServerManager::load_and_start() {
  if (settings_.state_dir.empty()) return;  // the state folder was refused: nothing kept
  std::string servers_path = settings_.state_dir + "/mcp-servers.json";
  std::string cache_path = settings_.state_dir + "/mcp-tools-cache.json";
  Json servers, cache = Json::object();
  if (store::load_json(servers_path, servers, valid_servers_file) == store::LoadResult::Loaded) {
    std::lock_guard lock(mutex_);
    for (const auto& s : servers["servers"]) {
      ServerConfig c = config_from_record(s);
      // Of several stored records with the same id the first wins, since calls, patches and
      // removals look an entry up by its id.
      bool dup = std::any_of(entries_.begin(), entries_.end(), [&](auto& e) { return e->id() == c.id; });
      if (!dup) entries_.push_back(std::make_shared<ServerEntry>(c, settings_, *this));
    }
    tools_changed();
  }
  // The cached lists are handed to the entries before any server starts. A cached list whose id
  // has no stored server is ignored, and a fetchedAt that is not an integer counts as 0.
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

// Only the first call stops the servers; a later one returns at once, without waiting for the
// first to finish.
void ServerManager::shutdown() {
  std::vector<std::shared_ptr<ServerEntry>> all;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    // Set under the same lock as the copy below: an add() running at the same time has either put
    // its entry into that copy or sees the flag and refuses.
    shut_down_ = true;
    all = entries_;
  }
  // stop() blocks until its server is gone, so each entry gets a thread of its own: the whole
  // takes about as long as the slowest server, not the sum of all.
  std::vector<std::thread> stoppers;
  for (auto& e : all) stoppers.emplace_back([e] { e->stop(); });
  for (auto& t : stoppers) t.join();
}

// Writes every entry, disabled ones included. A failed write is only logged, so the change that
// led here stays in force in memory.
void ServerManager::save_servers() {
  if (settings_.state_dir.empty()) return;
  Json list = Json::array();
  for (auto& e : snapshot()) list.push_back(config_json(e->config()));
  std::lock_guard lock(save_mutex_);
  if (auto saved = store::write_file_atomic(settings_.state_dir + "/mcp-servers.json",
                                            to_text(Json{{"version", 1}, {"servers", list}}));
      !saved)
    common::log::info(saved.error);
}

void ServerManager::save_tools_cache() {
  if (settings_.state_dir.empty()) return;
  Json cache = Json::object();
  for (auto& e : snapshot()) {
    auto v = e->view();
    // Only lists that are known are written. A server that has not listed its tools is left out,
    // which keeps it distinct from one known to offer none.
    if (v.tools_known) cache[e->id()] = Json{{"fetchedAt", v.fetched_at}, {"tools", v.tools}};
  }
  std::lock_guard lock(save_mutex_);
  if (auto saved = store::write_file_atomic(settings_.state_dir + "/mcp-tools-cache.json", to_text(cache)); !saved)
    common::log::info(saved.error);
}

// Builds the JSON form of one server. "running" is true only in the ready state, and "lastError"
// is null when there is none. "toolCount" counts the server's whole list, so it can exceed what
// tools_json() shows of it, which leaves out task-only tools and name clashes.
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
              {"running", v.status == ServerStatus::ready},
              {"toolCount", v.tools.size()},
              {"status", status_text(v.status)},
              {"lastError", v.last_error.empty() ? Json() : Json(v.last_error)}};
}

Json ServerManager::servers_json() {
  Json list = Json::array();
  for (auto& e : snapshot()) list.push_back(record(e));
  return Json{{"servers", list}};
}

// Appends the tools of the enabled servers to the built-in ones. The status is not looked at, so a
// server that is starting or has failed still shows the tools its view holds.
Json ServerManager::tools_json(const Json& builtins) {
  Json tools = builtins;
  std::set<std::string> names;
  // Built-in names are taken first, so no server's tool can appear under one of them.
  for (const auto& b : builtins) names.insert(b.value("name", ""));
  for (auto& e : snapshot()) {
    if (!e->enabled()) continue;
    auto v = e->view();
    for (const auto& t : v.tools) {
      // A tool that runs only as a task cannot be called the plain way the page calls.
      if (t.contains("execution") && string_member(t["execution"], "taskSupport") == "required") continue;
      // The id in front keeps equal tool names apart: "read" of server "files" becomes
      // "files__read". call_exact() takes this form apart again.
      std::string exposed = e->id() + "__" + t["name"].get<std::string>();
      // Two pairs can still join to one name: id "a" with tool "b__c" and id "a__b" with tool "c"
      // both give "a__b__c".
      if (!names.insert(exposed).second) {
        std::lock_guard lock(clash_mutex_);
        // The list may be built many times, so each clash is logged once in the manager's life.
        if (logged_clashes_.insert(exposed).second)
          common::log::info("two tools share the name " + exposed + "; the first is kept");
        continue;
      }
      // The description falls back to the title and then to an empty string, and a missing schema
      // becomes an object without properties, so each listed tool has both members.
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

// Adds a server, replacing any with the same id or the same name. Up to two kinds of match can
// apply at once: one entry may share the id and another the name, and both go.
Answer ServerManager::add(const Json& body) {
  auto cfg = config_from_request(body);
  if (!cfg) return error_answer(400, cfg.error);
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
    tools_changed();
  }
  // Done outside mutex_ because stop() blocks, and before the new entry starts, so that a replaced
  // server and its successor do not run side by side.
  for (auto& r : replaced) r->stop();
  save_servers();
  // The new entry has not started and has no list to store yet; the cache only needs rewriting to
  // drop what was replaced.
  if (!replaced.empty()) save_tools_cache();
  common::log::info("added server '" + cfg->name + "' (" + cfg->type + ")");
  entry->start();
  // The result is ignored on purpose: the server is added whether or not it becomes ready in time,
  // and the record in the answer shows the state it has reached.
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
    tools_changed();
  }
  // The entry is already out of entries_, so a new call no longer finds it while this blocks.
  found->stop();
  save_servers();
  save_tools_cache();
  common::log::info("removed server '" + found->name() + "'");
  return Answer{200, Json{{"ok", true}}};
}

Answer ServerManager::patch(const std::string& id, const Json& body) {
  if (!body.is_object() || body.size() != 1 || !body.contains("enabled") || !body["enabled"].is_boolean())
    return error_answer(400, "The body must be {\"enabled\": true or false}");
  bool on = body["enabled"];
  std::shared_ptr<ServerEntry> found;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return error_answer(503, "The bridge is stopping");
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e->id() == id; });
    if (it == entries_.end()) return error_answer(404, "No MCP server with the id '" + id + "'");
    found = *it;
  }
  // Comes before save_servers(), which writes the flag as config() returns it. When disabling, it
  // also makes the routing skip the server before it is stopped.
  found->set_enabled(on);
  save_servers();
  if (on) {
    auto v = found->view();
    // A server that is starting or ready is left alone, so enabling it twice does not interrupt
    // it.
    if (v.status == ServerStatus::failed || v.status == ServerStatus::stopped) {
      found->stop();  // a server that gave up is started afresh, its failure count reset
      found->start();
    }
  } else {
    found->stop();
  }
  common::log::info(std::string(on ? "enabled" : "disabled") + " server '" + found->name() + "'");
  return Answer{200, Json{{"server", record(found)}}};
}

// Routes a name of the form id__tool. Since both parts may contain "__", it tries each enabled
// server whose id fits as a prefix: "a__b__c" can mean tool "b__c" of "a" or tool "c" of "a__b".
std::optional<Answer> ServerManager::call_exact(const std::string& name, const Json& args) {
  std::shared_ptr<ServerEntry> best;
  std::string best_tool;
  bool best_offers = false;
  for (auto& e : snapshot()) {
    if (!e->enabled()) continue;
    std::string prefix = e->id() + "__";
    // The name must be longer than the prefix: "files__" alone names no tool.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string tool = name.substr(prefix.size());
    bool offers = e->offers(tool);
    // A server that has not listed its tools yet may still offer it.
    if (!offers && e->tools_known()) continue;
    // A server known to offer the tool beats one that has not listed its tools yet; between equals
    // the longer id wins.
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

// Routes a plain tool name when exactly one enabled server offers it. Names with "__" are left to
// the other routes. With several offering it, the answer is 409 with the full names to choose
// from, such as "files__read, web__read".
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

// Explains a call to a switched-off server, which the other two routes pass over. Only the id
// prefix is compared; whether the server ever had the tool is not checked.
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
