#pragma once
// One MCP server under supervision: a thread that starts it, speaks the handshake, keeps its
// tool list and restarts it with backoff; and the tool calls that go to it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "call_result.h"
#include "mcp_session.h"
#include "server_config.h"
#include "transport.h"

namespace vexal::bridge {

class ServerManager;

enum class ServerStatus { stopped, starting, ready, failed };
// The word the page shows: "stopped", "starting", "ready" or "failed".
std::string_view status_text(ServerStatus s);

class ServerEntry : public std::enable_shared_from_this<ServerEntry> {
 public:
  using Clock = std::chrono::steady_clock;

  ServerEntry(ServerConfig cfg, const Settings& settings, ServerManager& manager);
  ~ServerEntry();

  ServerConfig config();
  const std::string& id() const { return cfg_.id; }      // fixed for the entry's life
  const std::string& name() const { return cfg_.name; }  // fixed for the entry's life
  bool enabled();
  void set_enabled(bool on);

  void seed_tools(const Json& tools, int64_t fetched_at);

  struct View {
    ServerStatus status;
    std::string last_error;
    Json tools;
    bool tools_known;
    int64_t fetched_at;
  };
  View view();

  bool offers(const std::string& tool);
  bool tools_known();

  void start();
  // Stops the server and its whole process group; blocks until done.
  void stop();

  // Waits until the server is ready or has failed for good; false when it is not ready.
  // With `through_restarts`, a failed server whose restart is due is waited for, but only
  // until that one attempt has ended. A `stale` session does not count as ready.
  bool wait_ready(Clock::time_point deadline, bool through_restarts, const McpSession* stale = nullptr);

  Answer call(const std::string& tool, const Json& args);

  static std::string describe_error(const Json& e);

 private:
  // A request of the connection that brought no result, as the error the server's status shows.
  template <class T>
  static common::Result<T> failed(const McpSession::Reply& r, const std::string& what, std::chrono::milliseconds limit);
  static int http_status_of(const McpSession::Reply& r);
  // The answer to a call whose HTTP exchange failed.
  Answer exchange_answer(const ExchangeError& x);
  std::unique_ptr<Transport> make_transport(bool sse);
  std::vector<std::string> child_env();
  struct Connection {
    std::shared_ptr<McpSession> session;
    Json tools;
  };
  // One connection attempt: open, handshake, first tool list. Stopping first fails it as
  // common::ErrorKind::closed.
  common::Result<Connection> connect();
  void drop(const std::shared_ptr<McpSession>& s);
  common::Result<Json> list_tools(McpSession& s);
  void peer_closed(const std::string& reason);
  // A request found `s` closed, or could not reach its server: unless the supervisor has moved
  // on already, it takes the peer as gone and connects again.
  void session_lost(const std::shared_ptr<McpSession>& s, const std::string& reason);
  void request_relist();
  // A tool-list change the server announced is taken in before a call is answered (5 s at
  // most), so the answer's tool-list revision shows it.
  void await_relist();
  void reconnect();
  void run();

  std::mutex m_;
  std::condition_variable cv_;
  ServerConfig cfg_;
  const Settings& settings_;
  ServerManager& manager_;
  std::thread thread_;
  std::shared_ptr<McpSession> session_;
  ServerStatus status_ = ServerStatus::stopped;
  std::string last_error_, peer_reason_;
  Json tools_ = Json::array();
  bool tools_known_ = false;
  int64_t fetched_at_ = 0;
  bool stop_ = false, relist_ = false, peer_closed_ = false, reconnect_ = false, restart_pending_ = false;
  int relists_asked_ = 0, relists_done_ = 0;  // list changes announced, and taken in
  int quick_failures_ = 0;
  int failures_total_ = 0;
};

}  // namespace vexal::bridge
