#include "common/http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/http_front.h"

namespace vexal::common::http {

namespace {

class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

using detail::address_of;
using detail::ConnStream;
using detail::head_length;
using detail::kNextWithin;
using detail::kTrimAfter;
using detail::read_head;

Server::Front::Front(Server& o, ServerOptions options) : owner(o), opt(std::move(options)) {
  if (opt.lanes.empty()) opt.lanes.push_back({"requests", 8});
  for (auto& l : opt.lanes) lanes.push_back(std::make_unique<WorkerPool>(std::max<std::size_t>(1, l.threads)));
  ep = ::epoll_create1(EPOLL_CLOEXEC);
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep < 0 || wake < 0) throw std::runtime_error("cannot watch connections: " + std::string(std::strerror(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  watcher = std::thread([this] { watch(); });
}

Server::Front::~Front() {
  stop();
  ::close(ep);
  ::close(wake);
}

void Server::Front::poke() {
  std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

void Server::Front::adopt(int fd) {
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->since = Clock::now();  // the longest-waiting make room first, in the order they came
  if (stopping) return;     // c closes fd
  char line[512];
  const ssize_t n = ::recv(fd, line, sizeof line, MSG_PEEK | MSG_DONTWAIT);
  const std::size_t lane = n > 0 ? lane_of_line(std::string_view(line, static_cast<std::size_t>(n))) : kNoLane;
  if (lane != kNoLane && lanes[lane]->run_if_idle([this, c, lane] { take_in(c, lane); })) return;
  prepare(*c);
  hand_over(std::move(c), incoming);
}

std::size_t Server::Front::lane_of_line(std::string_view bytes) const {
  const std::size_t eol = bytes.find('\n');
  if (eol == std::string_view::npos) return kNoLane;
  const std::string_view line = bytes.substr(0, eol);
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return kNoLane;
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  const std::size_t lane = opt.lane_of ? opt.lane_of(line.substr(0, sp), target.substr(0, target.find('?'))) : 0;
  return lane < lanes.size() ? lane : 0;
}

void Server::Front::take_in(const ConnPtr& c, std::size_t lane) {
  prepare(*c);
  if (!enter(c)) return hand_over(c, incoming);
  if (!read_at_once(c, lane)) hand_over(c, returned);
}

void Server::Front::prepare(Conn& c) {
  address_of(c.fd, true, c.peer_ip, c.peer_port);
  if (std::string ip = canonical_ip(c.peer_ip); !ip.empty()) c.peer_ip = ip;
  c.via_proxy = !opt.trusted_proxies.empty() && opt.trusted_proxies.contains(c.peer_ip);
  c.client_ip = c.peer_ip;
  ::fcntl(c.fd, F_SETFL, O_NONBLOCK);  // an accepted socket has no other status flag
  int yes = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

bool Server::Front::enter(const ConnPtr& c) {
  std::lock_guard lk(reg_m);
  if (registry.size() >= opt.max_connections) return false;
  if (!c->via_proxy && connections_of(c->peer_ip) >= opt.max_connections_per_address) return false;
  registry[c.get()] = c->fd;
  count_as(*c, c->peer_ip);
  c->state = State::Waiting;
  c->deadline = c->since + opt.idle_timeout;
  return true;
}

bool Server::Front::read_at_once(const ConnPtr& c, std::size_t lane) {
  char chunk[16384];
  {
    std::lock_guard lk(reg_m);
    std::size_t over = 0;
    if (room_for(*c, sizeof chunk, false, over) != Room::Fits) return false;
  }
  const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n <= 0) return false;  // nothing yet; or the end or an error, which the watcher sees again
  {
    std::lock_guard lk(reg_m);
    c->buf.append(chunk, static_cast<std::size_t>(n));
    set_charge(*c, c->charged + static_cast<std::size_t>(n));
  }
  c->state = State::Reading;
  c->deadline = Clock::now() + opt.request_timeout;
  return examine(c, lane);
}

void Server::Front::hand_over(ConnPtr c, std::deque<ConnPtr>& queue) {
  bool first;
  {
    std::lock_guard lk(queue_m);
    if (!stopping) {
      first = waiting_none();
      queue.push_back(std::move(c));
      if (first) poke();
      return;
    }
  }
  drop(c);  // c closes its socket
}

void Server::Front::stop() {
  if (stopping.exchange(true)) return;
  poke();
  if (watcher.joinable()) watcher.join();
  {
    // Requests on workers see their sockets shut and end.
    std::lock_guard lk(reg_m);
    for (auto& [c, fd] : registry) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& l : lanes) l->shutdown();
  std::lock_guard lk(queue_m);
  incoming.clear();
  returned.clear();
}

std::size_t Server::Front::count() const {
  std::lock_guard lk(reg_m);
  return registry.size();
}

void Server::Front::drop(const ConnPtr& c) {
  {
    std::lock_guard lk(reg_m);
    if (registry.erase(c.get())) {
      set_charge(*c, 0);
      release(c->counted_as, 1);
    }
  }
  ::shutdown(c->fd, SHUT_RDWR);
}

bool Server::Front::next_here(const ConnPtr& c) {
  if (stopping || lanes[c->lane]->backlog() > 0) return false;
  // The rest of a request is waited for within the same window: clients (cpp-httplib's, WebKit's)
  // send a body in a segment of its own after the head, and a worker that gave up at the head
  // sent every such request the watcher's way round (two more wake-ups each).
  const auto until = Clock::now() + kNextWithin;
  for (;;) {
    std::size_t scanned = 0;
    const std::string_view pending = c->pending();
    const std::size_t head_len = head_length(pending, scanned);
    if (head_len > opt.max_head || (head_len == 0 && pending.size() > opt.max_head)) return false;
    if (head_len > 0) {
      const Head h = read_head(pending.substr(0, head_len));
      if (!h.valid || h.chunked || h.expects_continue || c->via_proxy) return false;
      const std::uint64_t length = h.has_length ? h.length : 0;
      if (length > opt.buffered_body || lane_of(h) != c->lane) return false;
      if (pending.size() - head_len >= length) {
        const std::size_t body = counted_body(h), need = head_len + body;
        {
          std::lock_guard lk(reg_m);
          std::size_t over = 0;
          if (need > c->charged) {
            if (room_for(*c, need - c->charged, false, over) != Room::Fits) return false;
            set_charge(*c, need);
          }
        }
        c->expected = head_len + length;
        c->chunked = false;
        c->body_room = body;
        c->deadline = Clock::now() + opt.request_timeout;
        return true;
      }
    }
    if (!read_within(c, until)) return false;
  }
}

bool Server::Front::read_within(const ConnPtr& c, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{c->fd, POLLIN, 0};
  const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  if (::ppoll(&p, 1, &wait, nullptr) <= 0 || (p.revents & (POLLHUP | POLLERR)) || !(p.revents & POLLIN)) return false;
  char chunk[16384];
  {
    std::lock_guard lk(reg_m);
    std::size_t over = 0;
    if (!registry.count(c.get()) || room_for(*c, sizeof chunk, false, over) != Room::Fits) return false;
  }
  const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n <= 0) return false;  // the watcher sees the end, or the error, again
  std::lock_guard lk(reg_m);
  c->buf.append(chunk, static_cast<std::size_t>(n));
  set_charge(*c, c->charged + static_cast<std::size_t>(n));
  return true;
}

void Server::Front::serve(const ConnPtr& c) {
  bool ok = answer(c);
  while (ok && c->state == State::Busy && !c->peer_closed && next_here(c)) ok = answer(c);
  if (ok && !c->peer_closed) {
    std::lock_guard lk(queue_m);
    if (!stopping) {
      const bool first = waiting_none();
      returned.push_back(c);
      if (first) poke();
      return;
    }
  }
  drop(c);
}

bool Server::Front::answer(const ConnPtr& c) {
  ConnStream strm(stopping, opt.write_timeout, *c);
  bool closed = false;
  const bool last = ++c->requests >= opt.max_requests_per_connection || stopping;
  // The body is read into room made once: grown by doubling, it held up to three times its size.
  const std::size_t body_room = c->body_room;
  bool ok = owner.process_request(strm, last, closed, [body_room](httplib::Request& req) {
    if (body_room > 0) req.body.reserve(body_room);
  });
  ok = strm.flush() && ok;
  // What a large request left free goes back to the system rather than staying in the heap.
  if (c->charged >= kTrimAfter) ::malloc_trim(0);
  // A body left unread (a request refused before it) must not be read as the next request.
  const bool keep = ok && !closed && !last && !c->peer_closed && !c->chunked && strm.consumed() >= c->expected;
  if (ok && !keep && !c->peer_closed) {
    ::shutdown(c->fd, SHUT_WR);
    c->state = State::Lingering;
    c->buf.clear();
    c->pos = 0;
  }
  {
    // The body's count ends with its answer; what came after it (a next request) stays counted,
    // and a proxy's connection counts as the proxy's again.
    std::lock_guard lk(reg_m);
    if (registry.count(c.get())) {
      if (c->via_proxy) count_as(*c, c->peer_ip);
      set_charge(*c, c->pending().size());
    }
    c->client_ip = c->peer_ip;
  }
  return ok;
}

Server::Server(ServerOptions options) : front_(std::make_unique<Front>(*this, std::move(options))) {
  // Blocks of a MiB or more (bodies, answers) are mapped and unmapped whole, so they return to
  // the system when freed: glibc otherwise raises this threshold each time it frees a larger
  // one, and later bodies then stay in its heap after they end.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The accepting thread only hands each connection to the watcher.
  new_task_queue = [] { return new InlineQueue; };
  set_socket_options(nullptr);
  // What httplib announces in Keep-Alive: the limits the front keeps.
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(front_->opt.idle_timeout).count());
  set_keep_alive_max_count(front_->opt.max_requests_per_connection);
}

Server::~Server() { stop(); }

Server& Server::set_socket_options(httplib::SocketOptions options) {
  httplib::Server::set_socket_options([this, options = std::move(options)](socket_t sock) {
    if (options) {
      options(sock);
    } else {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    listening_ = sock;
  });
  return *this;
}

void Server::deepen_backlog() {
  // Listening again on a listening socket only changes its backlog.
  if (listening_ >= 0) ::listen(listening_, kListenBacklog);
}

bool Server::bind_to_port(const std::string& host, int port, int socket_flags) {
  bool ok = httplib::Server::bind_to_port(host, port, socket_flags);
  if (ok) deepen_backlog();
  return ok;
}

int Server::bind_to_any_port(const std::string& host, int socket_flags) {
  int port = httplib::Server::bind_to_any_port(host, socket_flags);
  if (port > 0) deepen_backlog();
  return port;
}

void Server::stop() {
  httplib::Server::stop();
  front_->stop();
}

std::size_t Server::connection_count() const { return front_->count(); }

std::size_t Server::memory_held() const {
  std::lock_guard lk(front_->reg_m);
  return front_->bytes_held;
}

bool Server::process_and_close_socket(socket_t sock) {
  front_->adopt(sock);
  return true;
}

}  // namespace vexal::common::http
