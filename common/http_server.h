// The HTTP server of the backend and the bridge. cpp-httplib parses and routes each request,
// but the connections are ours: one thread watches every connection while it waits for a
// request and gathers the request's head (and a small body); only a complete request takes a
// worker, from the lane its method and path choose. So idle or slow clients hold no worker,
// and long answers (a chat stream, a tool call) never queue short ones behind them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::http {

struct Lane {
  std::string name;
  std::size_t threads = 1;
};

struct ServerOptions {
  // Workers by kind of request; a request goes to lanes[lane_of(method, path)] (the first
  // lane when lane_of is unset or answers out of range).
  std::vector<Lane> lanes{{"requests", 8}};
  std::function<std::size_t(std::string_view method, std::string_view path)> lane_of;

  std::chrono::milliseconds idle_timeout{15000};     // waiting for a next request
  std::chrono::milliseconds request_timeout{30000};  // from a request's first byte to its last
  std::chrono::milliseconds write_timeout{30000};    // one write that makes no progress
  std::size_t max_head = 64 * 1024;                  // request line and headers
  std::size_t buffered_body = 1 << 20;               // bodies up to this arrive before a worker is taken
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 256;
  std::size_t max_requests_per_connection = 1000;
};

class Server : public httplib::Server {
 public:
  explicit Server(ServerOptions options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends the listening loop, then every connection (a request on a worker sees its socket
  // shut) and the lanes' threads. Hides httplib::Server::stop, which knows nothing of them.
  void stop();

  // Connections open now (for tests).
  std::size_t connection_count() const;

  // As httplib's, and the listening socket gets a backlog of kListenBacklog (httplib's 5 let a
  // burst of connections wait a second or more for the kernel to retry them). Without options
  // set, the socket has SO_REUSEADDR only.
  Server& set_socket_options(httplib::SocketOptions options);
  bool bind_to_port(const std::string& host, int port, int socket_flags = 0);
  int bind_to_any_port(const std::string& host, int socket_flags = 0);
  static constexpr int kListenBacklog = 512;

 private:
  bool process_and_close_socket(socket_t sock) override;

  void deepen_backlog();

  struct Front;
  friend struct Front;
  std::unique_ptr<Front> front_;
  int listening_ = -1;  // the socket the options were last applied to
};

}  // namespace vexal::http
