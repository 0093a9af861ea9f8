// The HTTP front's own state (http_server.h), shared by its two halves: http_server.cpp (the
// accepting thread, the workers, the server's calls) and http_watcher.cpp (the watcher, and the
// bounds on what clients hold). Internal to the front.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/http_connection.h"
#include "common/http_server.h"
#include "common/worker_pool.h"

namespace vexal::common::http {

namespace detail {
// How long a closing connection's late bytes are read and dropped.
inline constexpr std::chrono::seconds kLinger{5};

// How long a worker that answered waits for the connection's next request before the watcher
// takes the connection back: a client that goes on at once (a page's next call, a chat's next
// turn) is served without the hand-off, and an idle one holds the worker no longer than this.
inline constexpr std::chrono::microseconds kNextWithin{1000};

// Requests that held this much give what they freed back to the system when they end.
inline constexpr std::size_t kTrimAfter = 4u << 20;

inline void send_best_effort(int fd, std::string_view bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

inline constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace detail

struct Server::Front {
  using Clock = detail::Clock;
  using Conn = detail::Conn;
  using ConnPtr = detail::ConnPtr;
  using Head = detail::Head;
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

  Front(Server& o, ServerOptions options);

  ~Front();

  void poke();

  // From the accepting thread. When the request line is here and its lane has an idle worker,
  // the connection goes straight to that worker, as a thread-per-connection server hands it over;
  // the worker takes it in (take_in). Going through the watcher cost two more wakes (the
  // watcher's, then its turn through the burst it admits), and the accepting thread does no
  // more than look at the line, so a burst of connections is not accepted one request at a time.
  void adopt(int fd);

  static constexpr std::size_t kNoLane = static_cast<std::size_t>(-1);

  // The lane of the request whose line starts `bytes`, or kNoLane while the line is not all here.
  std::size_t lane_of_line(std::string_view bytes) const;

  // On a worker of `lane`, a connection just accepted: counted in as the watcher would, and its
  // request answered here when it is whole, fits the bounds as they stand and is of this lane.
  // Everything else is the watcher's: a connection at a bound (it decides what makes room), and a
  // request not all here yet.
  void take_in(const ConnPtr& c, std::size_t lane);

  // The peer's address, and the socket set up for the front's reads and writes.
  void prepare(Conn& c);

  // Counts `c` in when it fits under the connection bounds as they stand; false at a bound.
  bool enter(const ConnPtr& c);

  // Off the watcher, on a worker of `lane`, for a connection counted in: reads what is here of its
  // request and answers or dispatches it when it is whole and fits; false when the watcher must
  // go on with it.
  bool read_at_once(const ConnPtr& c, std::size_t lane);

  // Gives `c` to the watcher through `queue` (incoming: to be admitted; returned: counted in).
  void hand_over(ConnPtr c, std::deque<ConnPtr>& queue);

  // Under queue_m: nothing waits for the watcher to take it. Else it was poked for what waits,
  // and takes what comes meanwhile with it: one poke for a burst of connections.
  bool waiting_none() const { return incoming.empty() && returned.empty(); }

  void stop();

  std::size_t count() const;

  void drop(const ConnPtr& c);

  // ---- what clients hold (every one of these under reg_m) ----
  void release(const std::string& address, std::size_t connections);
  void count_as(Conn& c, const std::string& address);
  void set_charge(Conn& c, std::size_t n);
  std::size_t connections_of(const std::string& address) const;
  enum class Room { Fits, AddressFull, Full };
  // Whether `n` more bytes fit for `c`; a body larger than buffered_body leaves an eighth free.
  Room room_for(const Conn& c, std::size_t n, bool large_body, std::size_t& over) const;

  // On the watcher: closes idle or half-sent connections (never one on a worker, nor `spare`)
  // until `need` connections, or bytes, are free: of `only` when it is not empty, else those of
  // the address that holds the most first; the longest-waiting first within an address. Closes
  // nothing and answers false when all of them would not free enough.
  bool shed(const std::string& only, std::size_t need, bool bytes, const Conn* spare);

  // Counts `n` more bytes for `c` when they fit as things stand (off the watcher, which alone
  // makes room).
  bool reserve_here(const ConnPtr& c, std::size_t n, bool large_body);

  // On the watcher: counts `n` more bytes for `c`, making room when they do not fit.
  bool reserve(const ConnPtr& c, std::size_t n, bool large_body);

  // Answers 503: there is no room for what `c` brings. The connection then closes as after any
  // answer: what the client still sends is read and dropped for a moment, so that it reads the
  // answer rather than a reset.
  void turn_away(const ConnPtr& c);

  void unwatch(const ConnPtr& c);

  void arm(const ConnPtr& c);

  // A connection that came at a bound.
  void admit(ConnPtr c);

  void take_back(ConnPtr c);

  void on_readable(const ConnPtr& c);

  // Dispatches the request at the front of `c` once enough of it is here; true when `c` left
  // the watcher (dispatched or closed). Off the watcher (on a worker of `worker_lane`, for a
  // connection the watcher does not hold), a request of that lane is answered here, and whatever
  // needs the watcher's hand answers false instead: a request that does not fit until room is
  // made, or that is turned away.
  bool examine(const ConnPtr& c, std::size_t worker_lane = kNoLane);

  // The body is counted at its declared size (at most its route's limit) before a worker reads it.
  std::size_t counted_body(const Head& h) const;
  std::size_t lane_of(const Head& h) const;

  // On a worker that just answered on `c`: whether the next request on it is here, or arrives
  // within kNextWithin, whole and plainly framed, for the same lane, and fits the bounds as it
  // stands. It is then served on this worker, saving the watcher's turn and the hand-off (most of
  // a short request's time on the loopback). Everything else goes back to the watcher, which
  // decides as for any request. The worker waits only while no request of its lane waits for a
  // worker to finish (requests just handed to idle workers do not count: when many connections
  // end their answers together, some are always being handed over, and their next requests then
  // all went the long way round).
  bool next_here(const ConnPtr& c);

  // On a worker, for next_here: the bytes that come on `c` before `until`, added to what it holds
  // when they fit the bounds as they stand; false when none came or they do not fit.
  bool read_within(const ConnPtr& c, Clock::time_point until);

  // On a worker: the request the watcher handed over, and those that follow it on the
  // connection at once (next_here).
  void serve(const ConnPtr& c);

  // One request and its answer; false when the connection cannot go on.
  bool answer(const ConnPtr& c);

  void sweep();

  void watch();
};

}  // namespace vexal::common::http
