#pragma once
// One connection to an MCP server, carrying JSON-RPC messages both ways.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace vexal::bridge {

class Transport {
 public:
  using MessageFn = std::function<void(Json)>;
  using ClosedFn = std::function<void(const std::string& reason)>;

  virtual ~Transport() = default;
  // Connects (starts the process, opens the stream). Messages arrive on `on_message` from a
  // transport thread; `on_closed` is called once when the peer is gone.
  virtual common::Result<void> open(MessageFn on_message, ClosedFn on_closed) = 0;
  // A request is handed over and its answer comes on `on_message`; when its exchange fails, so
  // does an error answer made by the transport (exchange_failure below). A notification or an
  // answer to the server is written before this returns, within a short time limit. A
  // transport that is closing fails as common::ErrorKind::closed.
  virtual common::Result<void> send(const Json& message) = 0;
  // A notification or answer sent without waiting for it (a cancellation, the answer to the
  // server's own request); a failure is only logged.
  virtual void post(const Json& message);
  // The answer to request `id` is no longer awaited: reading or resuming its stream stops.
  virtual void abandon(const Json& /*id*/) {}
  // Reads and handles messages on the calling thread until `done` holds, the deadline passes or
  // the connection ends; on_message then runs on this thread. False at once, having read
  // nothing, where another thread is reading or the transport reads only on its own threads.
  virtual bool read_until(const std::function<bool()>& /*done*/, std::chrono::steady_clock::time_point /*deadline*/) {
    return false;
  }
  // After the handshake: opens the stream on which the server speaks on its own, where the
  // transport has one (Streamable HTTP's GET).
  virtual void listen() {}
  // Ends the connection and everything it started; blocks until done, and no callback runs after.
  virtual void close() = 0;
  virtual void set_protocol_version(const std::string&) {}
  virtual pid_t pid() const { return -1; }
  virtual std::string kind() const = 0;
};

struct StdioOptions {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string log_name;  // the server's name, for log lines
  int stop_grace_ms = 2000;
};
std::unique_ptr<Transport> make_stdio_transport(StdioOptions opts);

// MCP Streamable HTTP: one POST per message; JSON or SSE-framed answers, resumed by GET when an
// answer stream drops; and the server's own stream (GET).
std::unique_ptr<Transport> make_streamable_http_transport(const Url& url, std::string log_name);
// The older HTTP+SSE transport: a GET event stream that names the endpoint for POSTs.
std::unique_ptr<Transport> make_sse_transport(const Url& url, std::string log_name);

// Why an HTTP exchange brought no answer to a request. The transport answers the request with a
// JSON-RPC error that says so (code -32000, data.exchange), so that the call can tell the user
// in its own words, and knows whether it may send the request again.
enum class ExchangeFailure {
  not_sent,     // no connection could be made: the server never saw the request
  unreachable,  // the connection failed or timed out before an answer
  http_status,  // the server answered with an HTTP error status
  no_answer,    // the server's reply or event stream ended without the answer
};
Json exchange_failure(const Json& id, ExchangeFailure why, int http_status, const std::string& text,
                      bool session_expired = false);

struct ExchangeError {
  ExchangeFailure why;
  int http_status;       // 0 when no answer came
  bool session_expired;  // an HTTP 404 or 400 for the session we held: the server forgot it
  std::string text;
};
// The failure an error answer made by exchange_failure() carries; nothing for any other error.
std::optional<ExchangeError> exchange_error_of(const Json& error);

}  // namespace vexal::bridge
