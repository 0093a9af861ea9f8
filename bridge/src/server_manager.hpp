#pragma once
// The user's MCP servers: their records on disk, one supervisor per server that starts it,
// speaks the handshake, keeps its tool list and restarts it with backoff, and the tool calls.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util.hpp"

namespace vexal::bridge {

struct ServerConfig {
  std::string id, name, type, command;
  std::vector<std::string> args;
  std::string url;
  bool enabled = true;
};

struct Settings {
  std::string state_dir;  // holds mcp-servers.json and mcp-tools-cache.json
  std::chrono::milliseconds call_timeout{600000};
  std::chrono::milliseconds init_timeout{60000};
  std::chrono::milliseconds list_timeout{30000};
  std::chrono::milliseconds add_wait{15000};
  std::chrono::milliseconds call_ready_wait{30000};
  int stop_grace_ms = 2000;
  std::chrono::milliseconds restart_base{1000};  // backoff 1, 2, 4 ... 60 times this
  std::vector<std::string> env_drop;             // variables never passed to a server (the bridge token)
};

// An HTTP answer: status and JSON body.
struct Answer {
  int status = 200;
  Json body;
};
Answer error_answer(int status, const std::string& text);

// Maps a tools/call result to the answer for the page: binary data elided, isError as 502.
Answer map_call_result(const Json& result);
// Replaces base64 image, audio and blob data by a short note, in place.
void elide_binary(Json& content);

// Validates a POST /servers body into a config (id by the page's rule). Empty + error on refusal.
std::optional<ServerConfig> config_from_request(const Json& body, std::string& err);

class ServerEntry;

class ServerManager {
 public:
  explicit ServerManager(Settings settings);
  ~ServerManager();

  // Reads the stored servers and tool cache, then starts every enabled server in parallel.
  void load_and_start();
  void shutdown();

  Json servers_json();
  Json tools_json(const Json& builtins);

  Answer add(const Json& body);
  Answer remove(const std::string& id);
  Answer patch(const std::string& id, const Json& body);

  // The /call routes that end at a server; empty when the route does not apply.
  std::optional<Answer> call_exact(const std::string& name, const Json& args);
  std::optional<Answer> call_bare(const std::string& name, const Json& args);
  std::optional<Answer> disabled_answer(const std::string& name);

  // Called by an entry when its tool list changed.
  void tools_updated();

 private:
  std::vector<std::shared_ptr<ServerEntry>> snapshot();
  void save_servers();
  Json record(const std::shared_ptr<ServerEntry>& e);

  Settings settings_;
  std::mutex mutex_;  // guards entries_
  std::vector<std::shared_ptr<ServerEntry>> entries_;
  std::mutex save_mutex_;
  std::mutex clash_mutex_;
  std::set<std::string> logged_clashes_;
  bool shut_down_ = false;
};

}  // namespace vexal::bridge
