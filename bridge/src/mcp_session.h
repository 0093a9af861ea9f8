#pragma once
// JSON-RPC 2.0 over one transport: requests matched to answers by id (in any order),
// requests from the server answered so that nothing waits on us, and notifications passed on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transport.h"

namespace vexal::bridge {

class McpSession {
 public:
  struct Reply {
    // Closed: the peer went away while the request was out. NotSent: the request never left
    // (the session was closed already, or the transport could not take it).
    enum class Kind { Result, Error, Closed, Timeout, NotSent } kind = Kind::Closed;
    Json result;       // Kind::Result
    Json error;        // Kind::Error: the JSON-RPC error object
    std::string text;  // a readable reason for the non-result kinds
    bool ok() const { return kind == Kind::Result; }
  };

  explicit McpSession(std::unique_ptr<Transport> transport);
  ~McpSession();

  // Opens the transport. `on_closed` runs once, on a transport thread, when the peer goes away.
  common::Result<void> open(std::function<void(const std::string&)> on_closed, std::function<void()> on_tools_changed);
  // `on_sent` runs once the request has been handed to the transport (sent or not), while the
  // answer is awaited: work done there (a log line) costs the call nothing.
  Reply request(const std::string& method, Json params, std::chrono::milliseconds timeout,
                const std::string& cancel_reason = "", const std::function<void()>& on_sent = {});
  void notify(const std::string& method, Json params);
  void close();

  Transport& transport() { return *transport_; }
  bool is_closed();
  std::string closed_reason();

 private:
  struct Pending {
    bool done = false;
    Reply reply;
  };
  void on_message(Json msg);
  void on_closed(const std::string& reason);

  std::unique_ptr<Transport> transport_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_id_ = 1;
  bool closed_ = false;
  std::string closed_reason_;
  std::function<void(const std::string&)> closed_fn_;
  std::function<void()> tools_changed_fn_;
};

}  // namespace vexal::bridge
