#include "common/http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/http_connection.h"
#include "common/worker_pool.h"

namespace vexal::common::http {

namespace {

// How long a closing connection's late bytes are read and dropped.
constexpr std::chrono::seconds kLinger{5};

// How long a worker that answered waits for the connection's next request before the watcher
// takes the connection back: a client that goes on at once (a page's next call, a chat's next
// turn) is served without the hand-off, and an idle one holds the worker no longer than this.
constexpr std::chrono::microseconds kNextWithin{1000};

// Requests that held this much give what they freed back to the system when they end.
constexpr std::size_t kTrimAfter = 4u << 20;

void send_best_effort(int fd, std::string_view bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

using detail::address_of;
using detail::Clock;
using detail::Conn;
using detail::ConnPtr;
using detail::ConnStream;
using detail::Head;
using detail::head_length;
using detail::read_head;

struct Server::Front {
  using State = detail::ConnState;
  Server& owner;
  ServerOptions opt;
  std::vector<std::unique_ptr<WorkerPool>> lanes;
  std::atomic<bool> stopping{false};
  int ep = -1, wake = -1;
  std::thread watcher;

  std::mutex queue_m;  // what other threads hand the watcher
  std::deque<ConnPtr> incoming, returned;

  struct Holding {
    std::size_t connections = 0, bytes = 0;
  };
  mutable std::mutex reg_m;  // every open connection and what it holds, for the bounds and for stop()
  std::unordered_map<Conn*, int> registry;
  std::unordered_map<std::string, Holding> held;  // by Conn::counted_as
  std::size_t bytes_held = 0;

  // Only the watcher touches these.
  std::unordered_map<int, ConnPtr> watched;

  Front(Server& o, ServerOptions options) : owner(o), opt(std::move(options)) {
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

  ~Front() {
    stop();
    ::close(ep);
    ::close(wake);
  }

  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // From the accepting thread. When the request line is here and its lane has an idle worker,
  // the connection goes straight to that worker, as a thread-per-connection server hands it over;
  // the worker takes it in (take_in). Going through the watcher cost two more wakes (the
  // watcher's, then its turn through the burst it admits), and the accepting thread does no
  // more than look at the line, so a burst of connections is not accepted one request at a time.
  void adopt(int fd) {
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

  static constexpr std::size_t kNoLane = static_cast<std::size_t>(-1);

  // The lane of the request whose line starts `bytes`, or kNoLane while the line is not all here.
  std::size_t lane_of_line(std::string_view bytes) const {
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

  // On a worker of `lane`, a connection just accepted: counted in as the watcher would, and its
  // request answered here when it is whole, fits the bounds as they stand and is of this lane.
  // Everything else is the watcher's: a connection at a bound (it decides what makes room), and a
  // request not all here yet.
  void take_in(const ConnPtr& c, std::size_t lane) {
    prepare(*c);
    if (!enter(c)) return hand_over(c, incoming);
    if (!read_at_once(c, lane)) hand_over(c, returned);
  }

  // The peer's address, and the socket set up for the front's reads and writes.
  void prepare(Conn& c) {
    address_of(c.fd, true, c.peer_ip, c.peer_port);
    if (std::string ip = canonical_ip(c.peer_ip); !ip.empty()) c.peer_ip = ip;
    c.via_proxy = !opt.trusted_proxies.empty() && opt.trusted_proxies.contains(c.peer_ip);
    c.client_ip = c.peer_ip;
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);  // an accepted socket has no other status flag
    int yes = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }

  // Counts `c` in when it fits under the connection bounds as they stand; false at a bound.
  bool enter(const ConnPtr& c) {
    std::lock_guard lk(reg_m);
    if (registry.size() >= opt.max_connections) return false;
    if (!c->via_proxy && connections_of(c->peer_ip) >= opt.max_connections_per_address) return false;
    registry[c.get()] = c->fd;
    count_as(*c, c->peer_ip);
    c->state = State::Waiting;
    c->deadline = c->since + opt.idle_timeout;
    return true;
  }

  // Off the watcher, on a worker of `lane`, for a connection counted in: reads what is here of its
  // request and answers or dispatches it when it is whole and fits; false when the watcher must
  // go on with it.
  bool read_at_once(const ConnPtr& c, std::size_t lane) {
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

  // Gives `c` to the watcher through `queue` (incoming: to be admitted; returned: counted in).
  void hand_over(ConnPtr c, std::deque<ConnPtr>& queue) {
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

  // Under queue_m: nothing waits for the watcher to take it. Else it was poked for what waits,
  // and takes what comes meanwhile with it: one poke for a burst of connections.
  bool waiting_none() const { return incoming.empty() && returned.empty(); }

  void stop() {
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

  std::size_t count() const {
    std::lock_guard lk(reg_m);
    return registry.size();
  }

  void drop(const ConnPtr& c) {
    {
      std::lock_guard lk(reg_m);
      if (registry.erase(c.get())) {
        set_charge(*c, 0);
        release(c->counted_as, 1);
      }
    }
    ::shutdown(c->fd, SHUT_RDWR);
  }

  // ---- what clients hold (every one of these under reg_m) ----
  void release(const std::string& address, std::size_t connections) {
    auto it = held.find(address);
    if (it == held.end()) return;
    it->second.connections -= std::min(connections, it->second.connections);
    if (it->second.connections == 0 && it->second.bytes == 0) held.erase(it);
  }
  void count_as(Conn& c, const std::string& address) {
    if (c.counted_as == address) return;
    if (!c.counted_as.empty()) {
      auto it = held.find(c.counted_as);
      if (it != held.end()) it->second.bytes -= std::min(c.charged, it->second.bytes);
      release(c.counted_as, 1);
    }
    c.counted_as = address;
    c.counted_exempt = opt.trusted_proxies.contains(address);
    Holding& h = held[address];
    ++h.connections;
    h.bytes += c.charged;
  }
  void set_charge(Conn& c, std::size_t n) {
    Holding& h = held[c.counted_as];
    h.bytes = h.bytes - std::min(c.charged, h.bytes) + n;
    bytes_held = bytes_held - std::min(c.charged, bytes_held) + n;
    c.charged = n;
  }
  std::size_t connections_of(const std::string& address) const {
    auto it = held.find(address);
    return it == held.end() ? 0 : it->second.connections;
  }
  enum class Room { Fits, AddressFull, Full };
  // Whether `n` more bytes fit for `c`; a body larger than buffered_body leaves an eighth free.
  Room room_for(const Conn& c, std::size_t n, bool large_body, std::size_t& over) const {
    const std::size_t cap = large_body ? opt.max_memory - opt.max_memory / 8 : opt.max_memory;
    if (bytes_held + n > cap) {
      over = bytes_held + n - cap;
      return Room::Full;
    }
    if (!c.counted_exempt) {
      auto it = held.find(c.counted_as);
      const std::size_t mine = it == held.end() ? 0 : it->second.bytes;
      if (mine + n > opt.max_memory_per_address) {
        over = mine + n - opt.max_memory_per_address;
        return Room::AddressFull;
      }
    }
    return Room::Fits;
  }

  // On the watcher: closes idle or half-sent connections (never one on a worker, nor `spare`)
  // until `need` connections, or bytes, are free: of `only` when it is not empty, else those of
  // the address that holds the most first; the longest-waiting first within an address. Closes
  // nothing and answers false when all of them would not free enough.
  bool shed(const std::string& only, std::size_t need, bool bytes, const Conn* spare) {
    struct Candidate {
      std::size_t weight;
      ConnPtr c;
    };
    std::vector<Candidate> found;
    std::size_t available = 0;
    {
      std::lock_guard lk(reg_m);
      for (auto& [fd, c] : watched) {
        if (c.get() == spare || (bytes && c->charged == 0)) continue;
        if (!only.empty() && c->counted_as != only) continue;
        auto it = held.find(c->counted_as);
        const std::size_t weight = it == held.end() ? 0 : bytes ? it->second.bytes : it->second.connections;
        found.push_back({weight, c});
        available += bytes ? c->charged : 1;
      }
    }
    if (available < need) return false;
    auto first = [](const Candidate& a, const Candidate& b) {
      return a.weight != b.weight ? a.weight > b.weight : a.c->since < b.c->since;
    };
    if (!bytes && need == 1) {  // a connection for a newcomer: one pass, not a sort
      unwatch(std::min_element(found.begin(), found.end(), first)->c);
      return true;
    }
    std::sort(found.begin(), found.end(), first);
    std::size_t freed = 0;
    for (auto& f : found) {
      if (freed >= need) break;
      freed += bytes ? f.c->charged : 1;
      unwatch(f.c);
    }
    return true;
  }

  // Counts `n` more bytes for `c` when they fit as things stand (off the watcher, which alone
  // makes room).
  bool reserve_here(const ConnPtr& c, std::size_t n, bool large_body) {
    std::lock_guard lk(reg_m);
    std::size_t over = 0;
    if (room_for(*c, n, large_body, over) != Room::Fits) return false;
    set_charge(*c, c->charged + n);
    return true;
  }

  // On the watcher: counts `n` more bytes for `c`, making room when they do not fit.
  bool reserve(const ConnPtr& c, std::size_t n, bool large_body) {
    for (int pass = 0; pass < 3; ++pass) {
      Room r;
      std::size_t over = 0;
      {
        std::lock_guard lk(reg_m);
        r = room_for(*c, n, large_body, over);
        if (r == Room::Fits) {
          set_charge(*c, c->charged + n);
          return true;
        }
      }
      if (!shed(r == Room::AddressFull ? c->counted_as : std::string(), over, true, c.get())) return false;
    }
    return false;
  }

  // Answers 503: there is no room for what `c` brings. The connection then closes as after any
  // answer: what the client still sends is read and dropped for a moment, so that it reads the
  // answer rather than a reset.
  void turn_away(const ConnPtr& c) {
    send_best_effort(c->fd, kBusy);
    ::shutdown(c->fd, SHUT_WR);
    c->state = State::Lingering;
    c->buf.clear();
    c->pos = 0;
    {
      std::lock_guard lk(reg_m);
      set_charge(*c, 0);
      if (c->via_proxy) count_as(*c, c->peer_ip);
    }
    c->client_ip = c->peer_ip;
    c->since = Clock::now();
    c->deadline = c->since + kLinger;
    watched[c->fd] = c;
    arm(c);
  }

  void unwatch(const ConnPtr& c) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    watched.erase(c->fd);
    drop(c);
  }

  void arm(const ConnPtr& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = c->fd;
    if (::epoll_ctl(ep, c->in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) != 0) return unwatch(c);
    c->in_epoll = true;
  }

  // A connection that came at a bound.
  void admit(ConnPtr c) {
    // At a bound, an idle or half-sent connection makes room (its client opens another when it
    // needs one); when none can, the newcomer is turned away. A trusted proxy's connections
    // carry many clients: only the total bounds them.
    for (int pass = 0; !enter(c); ++pass) {
      bool address_full;
      {
        std::lock_guard lk(reg_m);
        address_full = !c->via_proxy && connections_of(c->peer_ip) >= opt.max_connections_per_address;
      }
      if (pass == 2 || !shed(address_full ? c->peer_ip : std::string(), 1, false, nullptr)) {
        send_best_effort(c->fd, kBusy);
        return;  // c closes its socket
      }
    }
    watched[c->fd] = c;
    on_readable(c);  // its request is most likely here by now
  }

  void take_back(ConnPtr c) {
    if (c->state == State::Lingering) {
      c->since = Clock::now();
      c->deadline = c->since + kLinger;
      watched[c->fd] = c;
      return arm(c);
    }
    c->state = c->pending().empty() ? State::Waiting : State::Reading;
    if (c->requests > 0) c->since = Clock::now();  // else it waits since its accept
    c->deadline = c->since + (c->state == State::Waiting ? opt.idle_timeout : opt.request_timeout);
    c->scanned = 0;
    watched[c->fd] = c;
    // A new connection whose request was not all there at its accept: the rest has most likely
    // come meanwhile.
    if (c->requests == 0) return on_readable(c);
    if (c->state == State::Reading && examine(c)) return;
    arm(c);
  }

  void on_readable(const ConnPtr& c) {
    char chunk[65536];
    if (c->state == State::Lingering) {
      for (int i = 0; i < 16; ++i) {  // a fast sender gets the next turn, not the whole watcher
        ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return arm(c);
        return unwatch(c);
      }
      return arm(c);
    }
    const std::size_t room = opt.max_head + std::min<std::size_t>(opt.buffered_body, 64u << 20) + sizeof chunk;
    while (c->pending().size() < room) {
      ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        if (!reserve(c, static_cast<std::size_t>(n), false)) return turn_away(c);
        if (c->state == State::Waiting) {
          c->state = State::Reading;
          c->deadline = Clock::now() + opt.request_timeout;
        }
        c->buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      c->peer_closed = true;
      break;
    }
    if (examine(c)) return;
    if (c->peer_closed) return unwatch(c);
    arm(c);
  }

  // Dispatches the request at the front of `c` once enough of it is here; true when `c` left
  // the watcher (dispatched or closed). Off the watcher (on a worker of `worker_lane`, for a
  // connection the watcher does not hold), a request of that lane is answered here, and whatever
  // needs the watcher's hand answers false instead: a request that does not fit until room is
  // made, or that is turned away.
  bool examine(const ConnPtr& c, std::size_t worker_lane = kNoLane) {
    const bool on_watcher = worker_lane == kNoLane;
    auto refuse = [&](std::string_view answer) {
      send_best_effort(c->fd, answer);
      if (on_watcher) return unwatch(c);
      drop(c);
    };
    std::string_view pending = c->pending();
    std::size_t head_len = head_length(pending, c->scanned);
    if (head_len == 0 || head_len > opt.max_head) {
      if (head_len == 0 && pending.size() <= opt.max_head) return false;
      refuse("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    Head h = read_head(pending.substr(0, head_len));
    if (!h.valid) {
      refuse("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    const bool small = h.has_length && h.length <= opt.buffered_body;
    if (small && !h.expects_continue && pending.size() - head_len < h.length) return false;  // body on its way
    c->expected = head_len + (h.has_length ? h.length : 0);
    c->chunked = h.chunked;
    if (c->via_proxy) {
      // From here until its answer ends the request counts as its client's.
      std::string client = client_address(c->peer_ip, h.forwarded_for, opt.trusted_proxies);
      bool full;
      {
        std::lock_guard lk(reg_m);
        full = !opt.trusted_proxies.contains(client) && connections_of(client) >= opt.max_connections_per_address;
        if (!full) {
          c->client_ip = std::move(client);
          count_as(*c, c->client_ip);
        }
      }
      if (full) {
        if (on_watcher) turn_away(c);
        return on_watcher;
      }
    }
    const std::size_t body = counted_body(h);
    const std::size_t need = head_len + body;
    if (need > c->charged && !(on_watcher ? reserve(c, need - c->charged, body > opt.buffered_body)
                                          : reserve_here(c, need - c->charged, body > opt.buffered_body))) {
      if (on_watcher) turn_away(c);
      return on_watcher;
    }
    c->body_room = h.chunked ? 0 : body;
    c->lane = lane_of(h);
    c->state = State::Busy;
    if (on_watcher) watched.erase(c->fd);
    if (c->lane == worker_lane) {
      serve(c);
    } else if (!lanes[c->lane]->enqueue([this, c] { serve(c); })) {
      drop(c);  // the server stops
    }
    return true;
  }

  // The body is counted at its declared size (at most its route's limit) before a worker reads it.
  std::size_t counted_body(const Head& h) const {
    const std::size_t limit = opt.body_limit ? opt.body_limit(h.method, h.path) : owner.payload_max_length_;
    return h.chunked ? limit : static_cast<std::size_t>(std::min<std::uint64_t>(h.has_length ? h.length : 0, limit));
  }
  std::size_t lane_of(const Head& h) const {
    const std::size_t lane = opt.lane_of ? opt.lane_of(h.method, h.path) : 0;
    return lane < lanes.size() ? lane : 0;
  }

  // On a worker that just answered on `c`: whether the next request on it is here, or arrives
  // within kNextWithin, whole and plainly framed, for the same lane, and fits the bounds as it
  // stands. It is then served on this worker, saving the watcher's turn and the hand-off (most of
  // a short request's time on the loopback). Everything else goes back to the watcher, which
  // decides as for any request. The worker waits only while no request of its lane waits for a
  // worker to finish (requests just handed to idle workers do not count: when many connections
  // end their answers together, some are always being handed over, and their next requests then
  // all went the long way round).
  bool next_here(const ConnPtr& c) {
    if (stopping || lanes[c->lane]->backlog() > 0) return false;
    if (c->pending().empty()) {
      pollfd p{c->fd, POLLIN, 0};
      const int waited = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kNextWithin).count());
      if (::poll(&p, 1, waited) <= 0 || (p.revents & (POLLHUP | POLLERR)) || !(p.revents & POLLIN)) return false;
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
    }
    std::size_t scanned = 0;
    const std::string_view pending = c->pending();
    const std::size_t head_len = head_length(pending, scanned);
    if (head_len == 0 || head_len > opt.max_head) return false;
    const Head h = read_head(pending.substr(0, head_len));
    if (!h.valid || h.chunked || h.expects_continue || c->via_proxy) return false;
    const std::uint64_t length = h.has_length ? h.length : 0;
    if (length > opt.buffered_body || pending.size() - head_len < length) return false;
    if (lane_of(h) != c->lane) return false;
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

  // On a worker: the request the watcher handed over, and those that follow it on the
  // connection at once (next_here).
  void serve(const ConnPtr& c) {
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

  // One request and its answer; false when the connection cannot go on.
  bool answer(const ConnPtr& c) {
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

  void sweep() {
    auto now = Clock::now();
    std::vector<ConnPtr> late;
    for (auto& [fd, c] : watched)
      if (c->deadline <= now) late.push_back(c);
    for (auto& c : late) unwatch(c);
  }

  void watch() {
    epoll_event events[128];
    auto next_sweep = Clock::now();
    while (!stopping) {
      int n = ::epoll_wait(ep, events, 128, 250);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake) {
          std::uint64_t v;
          (void)!::read(wake, &v, sizeof v);
          continue;
        }
        auto it = watched.find(fd);
        if (it != watched.end()) on_readable(ConnPtr(it->second));
      }
      std::deque<ConnPtr> in, back;
      {
        std::lock_guard lk(queue_m);
        in.swap(incoming);
        back.swap(returned);
      }
      for (auto& c : in) admit(std::move(c));
      for (auto& c : back) take_back(std::move(c));
      if (Clock::now() >= next_sweep) {
        sweep();
        next_sweep = Clock::now() + std::chrono::milliseconds(250);
      }
    }
    std::vector<ConnPtr> left;
    for (auto& [fd, c] : watched) left.push_back(c);
    for (auto& c : left) unwatch(c);
  }
};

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
