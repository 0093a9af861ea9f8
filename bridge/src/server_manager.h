#pragma once
// The user's MCP servers: their records on disk, one supervisor per server (server_entry.h),
// the tool list they offer together and which server a call goes to.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "call_result.h"
#include "server_config.h"

namespace vexal::bridge {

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
  // Moves on whenever what tools_json lists may have changed (a server added, removed, enabled
  // or disabled, a tool list taken in), so its result can be kept until then. Read it before
  // tools_json: the list is then at least as new as the generation.
  uint64_t tools_generation() const { return tools_generation_.load(); }
  // Called after each such change is made.
  void tools_changed() { ++tools_generation_; }

  Answer add(const Json& body);
  Answer remove(const std::string& id);
  Answer patch(const std::string& id, const Json& body);

  // The /call routes that end at a server; empty when the route does not apply.
  std::optional<Answer> call_exact(const std::string& name, const Json& args);
  std::optional<Answer> call_bare(const std::string& name, const Json& args);
  std::optional<Answer> disabled_answer(const std::string& name);

  // Writes every server's known tools to mcp-tools-cache.json; called when a list changed.
  void save_tools_cache();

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
  std::atomic<uint64_t> tools_generation_{0};
};

}  // namespace vexal::bridge
