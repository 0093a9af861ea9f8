#pragma once
// One connection to an MCP server, carrying JSON-RPC messages both ways.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util.hpp"

namespace vexal::bridge {

class Transport {
 public:
  using MessageFn = std::function<void(Json)>;
  using ClosedFn = std::function<void(const std::string& reason)>;

  virtual ~Transport() = default;
  // Connects (starts the process, opens the stream). Messages arrive on `on_message` from a
  // transport thread; `on_closed` is called once when the peer is gone.
  virtual bool open(MessageFn on_message, ClosedFn on_closed, std::string& err) = 0;
  virtual bool send(const Json& message, std::string& err) = 0;
  // Ends the connection and everything it started; blocks until done.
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

// MCP Streamable HTTP: one POST per message; JSON or SSE-framed answers.
std::unique_ptr<Transport> make_streamable_http_transport(const Url& url, std::string log_name);
// The older HTTP+SSE transport: a GET event stream that names the endpoint for POSTs.
std::unique_ptr<Transport> make_sse_transport(const Url& url, std::string log_name);

// A synthesized JSON-RPC error for a request whose HTTP exchange failed. data.httpStatus holds
// the status (0 when no answer came), data.sessionExpired marks a 404 of a known session.
Json http_error_reply(const Json& id, int status, const std::string& text, bool session_expired);

}  // namespace vexal::bridge
