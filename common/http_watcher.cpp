// The HTTP front's watcher: one thread that holds every connection while it waits for a
// request or gathers one, dispatches each whole request to a worker of its lane, and keeps
// what clients hold within the bounds (http_server.h).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/http_front.h"

namespace vexal::common::http {

using detail::head_length;
using detail::kBusy;
using detail::kLinger;
using detail::read_head;
using detail::send_best_effort;

// The caller holds reg_m, as it does for count_as, set_charge, connections_of and room_for. The
// subtraction is clamped so that the unsigned count cannot wrap below zero. An entry goes only
// when both its counts are zero, so a connection's bytes must come off before its place does.
void Server::Front::release(const std::string& address, std::size_t connections) {
  auto it = held.find(address);
  if (it == held.end()) return;
  it->second.connections -= std::min(connections, it->second.connections);
  if (it->second.connections == 0 && it->second.bytes == 0) held.erase(it);
}

// Moves a connection and its charge from one address to another; bytes_held stays as it is, since
// the total does not change.
void Server::Front::count_as(Conn& c, const std::string& address) {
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

// n is the new charge, not an addition. With 300 charged and 1000 held by the address, n = 100
// leaves the address at 1000 - 300 + 100 = 800, and bytes_held falls by the same 200.
void Server::Front::set_charge(Conn& c, std::size_t n) {
  Holding& h = held[c.counted_as];
  h.bytes = h.bytes - std::min(c.charged, h.bytes) + n;
  bytes_held = bytes_held - std::min(c.charged, bytes_held) + n;
  c.charged = n;
}

std::size_t Server::Front::connections_of(const std::string& address) const {
  auto it = held.find(address);
  return it == held.end() ? 0 : it->second.connections;
}

// The total is checked before the address, and an exact fit still fits. `over` is what must be
// freed first: with a cap of 1000, 900 held and n = 200, it is 100.
Server::Front::Room Server::Front::room_for(const Conn& c, std::size_t n, bool large_body, std::size_t& over) const {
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

// Runs on the watcher's thread, because `watched` has no lock of its own. Candidates are gathered
// under reg_m but closed after it is released, since unwatch takes it again through drop. The
// copied ConnPtrs keep them alive meanwhile.
bool Server::Front::shed(const std::string& only, std::size_t need, bool bytes, const Conn* spare) {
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
      // The weight is what the whole address holds, not this connection's share.
      const std::size_t weight = it == held.end() ? 0 : bytes ? it->second.bytes : it->second.connections;
      found.push_back({weight, c});
      available += bytes ? c->charged : 1;
    }
  }
  // All or nothing: if closing every candidate would not be enough, none is closed.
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
  // With 100 bytes needed and charges of 60, 70 and 80 in this order, the first two are closed
  // (130) and the third stays.
  for (auto& f : found) {
    if (freed >= need) break;
    freed += bytes ? f.c->charged : 1;
    unwatch(f.c);
  }
  return true;
}

// One try without shedding, for a worker: it must not touch `watched`, so on failure the
// connection goes back to the watcher, which can make room.
bool Server::Front::reserve_here(const ConnPtr& c, std::size_t n, bool large_body) {
  std::lock_guard lk(reg_m);
  std::size_t over = 0;
  if (room_for(*c, n, large_body, over) != Room::Fits) return false;
  set_charge(*c, c->charged + n);
  return true;
}

// Between shed and the next look reg_m is free, so another thread may take the room just made, or
// the other bound may turn out to be full; hence more than one pass. The connection itself is
// spared from shedding.
bool Server::Front::reserve(const ConnPtr& c, std::size_t n, bool large_body) {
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

// The answer is followed by a half-close, and the socket stays watched while its input is read and
// thrown away. Closing it with unread input would make TCP send a reset, which can destroy the
// answer before the client reads it.
void Server::Front::turn_away(const ConnPtr& c) {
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

// The caller must pass a ConnPtr of its own, not a reference into `watched`: the erase would
// destroy that one before drop uses it.
void Server::Front::unwatch(const ConnPtr& c) {
  ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
  watched.erase(c->fd);
  drop(c);
}

// One-shot: after an event the socket stays silent until it is armed again, so the watcher hears
// nothing of it while a worker has it. It remains in the epoll set during that time, hence MOD
// instead of ADD on its return.
void Server::Front::arm(const ConnPtr& c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = c->fd;
  if (::epoll_ctl(ep, c->in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) != 0) return unwatch(c);
  c->in_epoll = true;
}

void Server::Front::admit(ConnPtr c) {
  // At a bound, an idle or half-sent connection makes room (its client opens another when it
  // needs one); when none can, the newcomer is turned away. A trusted proxy's connections
  // carry many clients: only the total bounds them.
  for (int pass = 0; !enter(c); ++pass) {
    bool address_full;
    {
      std::lock_guard lk(reg_m);
      // enter does not say which bound stopped it, so that is worked out again here; it decides
      // whose connections may be shed.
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

// Takes a connection back from a worker: to linger after its last answer, to wait for or finish a
// next request, or to finish a first one that the worker found incomplete.
void Server::Front::take_back(ConnPtr c) {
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
  // A next request may already lie whole in the buffer, and then no socket event would announce
  // it.
  if (c->state == State::Reading && examine(c)) return;
  arm(c);
}

void Server::Front::on_readable(const ConnPtr& c) {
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
  // Enough for a full head and a buffered body; the rest of a larger body stays in the kernel for
  // the worker to read. With the defaults this is 65536 + 1048576 + 65536 = 1179648 bytes.
  const std::size_t room = opt.max_head + std::min<std::size_t>(opt.buffered_body, 64u << 20) + sizeof chunk;
  while (c->pending().size() < room) {
    ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (!reserve(c, static_cast<std::size_t>(n), false)) return turn_away(c);
      // The deadline is set at the first byte and not moved by later ones, so sending slowly does
      // not extend it.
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
  // Examined before the close is acted on: a client that sent a whole request and then shut its
  // sending side still gets its answer.
  if (examine(c)) return;
  if (c->peer_closed) return unwatch(c);
  arm(c);
}

// True means the connection is settled (dispatched, refused or closed) and the caller must leave
// it alone; false means the caller still has it and must arm it or hand it over. On a worker, a
// full bound also gives false, so that the watcher can try again with shedding.
bool Server::Front::examine(const ConnPtr& c, std::size_t worker_lane) {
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
  // With Expect the client may hold its body back until told to go on, so waiting for it here
  // could stall; the worker is given the head alone. Large and chunked bodies are not waited for
  // either.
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
  // What has arrived is already charged, so only the difference is reserved. For a head of 300
  // bytes, a counted body of 3000000 and 65536 bytes charged, that is 2934764.
  if (need > c->charged && !(on_watcher ? reserve(c, need - c->charged, body > opt.buffered_body)
                                        : reserve_here(c, need - c->charged, body > opt.buffered_body))) {
    if (on_watcher) turn_away(c);
    return on_watcher;
  }
  c->body_room = h.chunked ? 0 : body;
  c->lane = lane_of(h);
  c->state = State::Busy;
  // Out of `watched` before a worker can start on it: from here neither sweep nor shed may close
  // it.
  if (on_watcher) watched.erase(c->fd);
  if (c->lane == worker_lane) {
    serve(c);
  } else if (!lanes[c->lane]->enqueue([this, c] { serve(c); })) {
    drop(c);  // the server stops
  }
  return true;
}

// A chunked body has no declared length, so it counts at the full limit. The minimum is taken in
// 64 bits, before the cast could cut off a huge length.
std::size_t Server::Front::counted_body(const Head& h) const {
  const std::size_t limit = opt.body_limit ? opt.body_limit(h.method, h.path) : owner.payload_max_length_;
  return h.chunked ? limit : static_cast<std::size_t>(std::min<std::uint64_t>(h.has_length ? h.length : 0, limit));
}

std::size_t Server::Front::lane_of(const Head& h) const {
  const std::size_t lane = opt.lane_of ? opt.lane_of(h.method, h.path) : 0;
  return lane < lanes.size() ? lane : 0;
}

void Server::Front::sweep() {
  auto now = Clock::now();
  std::vector<ConnPtr> late;
  // Collected first, because unwatch erases from `watched` and would upset this loop.
  for (auto& [fd, c] : watched)
    if (c->deadline <= now) late.push_back(c);
  for (auto& c : late) unwatch(c);
}

// The only thread that uses `watched`. The 250 ms timeout lets it sweep and notice `stopping` even
// when no socket is active.
void Server::Front::watch() {
  epoll_event events[128];
  auto next_sweep = Clock::now();
  while (!stopping) {
    int n = ::epoll_wait(ep, events, 128, 250);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake) {
        // Reading resets the eventfd's counter; left unread, it would wake every epoll_wait at
        // once.
        std::uint64_t v;
        (void)!::read(wake, &v, sizeof v);
        continue;
      }
      // An earlier event of this batch may have shed this connection, so it is looked up anew. New
      // sockets are admitted only after the batch, so a reused descriptor number cannot receive an
      // old event.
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
  // Requests on workers are not in `watched`; stop shuts their sockets once this thread has ended.
  std::vector<ConnPtr> left;
  for (auto& [fd, c] : watched) left.push_back(c);
  for (auto& c : left) unwatch(c);
}

}  // namespace vexal::common::http
