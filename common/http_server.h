// The HTTP server of the backend and the bridge. cpp-httplib parses and routes each request,
// but the connections are ours: one thread watches every connection while it waits for a
// request and gathers the request's head (and a small body); only a complete request takes a
// worker, from the lane its method and path choose. So idle or slow clients hold no worker,
// and long answers (a chat stream, a tool call) never queue short ones behind them. A new
// connection whose request line is already there when it is accepted goes straight to an idle
// worker of that request's lane, which takes it in as the watcher would (the same bounds) and
// answers the request when it is whole; anything else is the watcher's.
//
// What clients may hold is bounded, per address and together: connections, and the memory of
// their requests (the bytes of heads and bodies still arriving, and the declared bodies of
// requests on workers). At a bound, connections that are idle or half-sent make room, those of
// the address that holds the most and the longest-waiting there first; only when none can, a
// newcomer is answered 503. Behind a trusted reverse proxy the address is the client's it
// forwards (client_address.h), which handlers also see as Request::remote_addr.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_address.h"

namespace vexal::common::http {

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

  // Bytes of requests held at once: what arrives of heads and bodies before a worker takes them,
  // and the declared body of each request on a worker (counted before it is read). Bodies larger
  // than `buffered_body` may take seven eighths of `max_memory`, so small requests always find room.
  std::size_t max_memory = 256u << 20;
  std::size_t max_memory_per_address = 256u << 20;
  // The largest body a request to `path` may have (a larger one is counted at this size, and its
  // handler refuses it); unset: httplib's payload limit.
  std::function<std::size_t(std::string_view method, std::string_view path)> body_limit;

  // Peers whose X-Forwarded-For names the client (reverse proxies). Their connections count
  // toward max_connections only; each of their requests counts, for the per-address bounds and
  // in Request::remote_addr, as its client's.
  AddressRanges trusted_proxies;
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

  // Connections open now, and the bytes of requests counted against max_memory (for tests).
  std::size_t connection_count() const;
  std::size_t memory_held() const;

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

}  // namespace vexal::common::http
