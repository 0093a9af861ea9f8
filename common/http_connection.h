// A connection of the HTTP front (http_server.h) and the one request httplib reads and writes on
// it: the head as the watcher reads it before a worker is taken, the connection's state and
// bytes, and the stream a worker hands httplib. Internal to the front.
#pragma once

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::common::http::detail {

using Clock = std::chrono::steady_clock;

// The length of the head in `pending` through its blank line, or 0 while it is incomplete.
// `scanned` keeps where to go on, so a head that arrives a byte at a time is read once.
std::size_t head_length(std::string_view pending, std::size_t& scanned);

// What the watcher needs to know of a request before it takes a worker.
struct Head {
  std::string method, path;
  bool valid = true;  // false: the framing cannot be trusted (the request is refused)
  bool has_length = false, chunked = false, expects_continue = false;
  std::uint64_t length = 0;
  std::vector<std::string_view> forwarded_for;  // X-Forwarded-For values, in order (views into the head)
};

Head read_head(std::string_view head);

// The numeric address of a socket's peer (or its own end), left unchanged when it cannot be read.
void address_of(int fd, bool peer, std::string& ip, int& port);

// Waiting for a request, reading one, on a worker, or closing after an answer (the answer
// sent, what the client still sends is read and dropped so that it reads the answer rather
// than a reset).
enum class ConnState { Waiting, Reading, Busy, Lingering };

struct Conn {
  int fd = -1;
  std::string peer_ip, local_ip;
  int peer_port = 0, local_port = 0;
  bool via_proxy = false;  // the peer is a trusted proxy
  std::string client_ip;   // whose the current request is: the peer's, or the client a proxy forwards
  // What the connection holds (itself and `charged` bytes) counts for this address: the peer's,
  // or from a head on until its answer ends, the client's a proxy forwards.
  std::string counted_as;
  bool counted_exempt = false;  // counted_as is a trusted proxy: no per-address bound
  std::size_t charged = 0;
  std::string buf;  // bytes received and not yet read: buf[pos..]
  std::size_t pos = 0;
  std::size_t scanned = 0;  // of the pending bytes, those searched for the head's end
  ConnState state = ConnState::Waiting;
  Clock::time_point deadline, since;
  std::size_t requests = 0, lane = 0;
  std::uint64_t expected = 0;  // bytes the current request spans (head and declared body)
  std::size_t body_room = 0;   // the declared body, made room for at once when it is read
  bool chunked = false, peer_closed = false;
  bool in_epoll = false;  // added to the watcher's epoll set (it stays there, disarmed, while on a worker)

  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  std::string_view pending() const { return std::string_view(buf).substr(pos); }
  void consume(std::size_t n) {
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > 65536 && pos * 2 > buf.size()) {
      buf.erase(0, pos);
      pos = 0;
    }
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// The connection of one request as httplib reads and writes it.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(const std::atomic<bool>& stopping, std::chrono::milliseconds write_timeout, Conn& c)
      : stopping_(stopping), write_timeout_(write_timeout), c_(c) {}

  bool is_readable() const override {
    if (!flush()) return false;
    return !c_.pending().empty() || wait(POLLIN, read_budget());
  }
  bool is_writable() const override {
    // Asked before each piece of a streamed answer, which may then wait: what is held goes now.
    if (!flush()) return false;
    if (stopping_) return false;
    // One look answers both questions in the common case (room to write, the client still
    // there); only a full send buffer waits, and is then asked again.
    pollfd p{c_.fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT)) return still_there(p.revents);
    if (!wait(POLLOUT, write_timeout_)) return false;
    p = {c_.fd, POLLIN, 0};
    (void)::poll(&p, 1, 0);
    return still_there(p.revents);
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!flush()) return -1;  // a 100 Continue the client waits for
    first_write_ = true;      // the answer's head comes next
    if (c_.pending().empty()) {
      if (!wait(POLLIN, read_budget())) return -1;
      char chunk[16384];
      ssize_t n = ::recv(c_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return n == 0 ? 0 : -1;
      c_.buf.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t n = std::min(size, c_.pending().size());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.consume(n);
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  // The first write of an answer (its head), when small, is held and goes out with the next
  // one (its body) in one send: two sends cost a second system call and wake the client twice.
  // What is held goes before any read or wait, and when the request ends (flush). Later writes
  // (the pieces of a streamed answer, which may wait for the next piece) go at once.
  ssize_t write(const char* ptr, std::size_t size) override {
    const bool first = first_write_;
    first_write_ = false;
    if (first && held_.empty() && size <= kHoldAtMost) {
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!held_.empty() && held_.size() + size <= kJoinAtMost) {
      held_.append(ptr, size);
      return flush() ? static_cast<ssize_t>(size) : -1;
    }
    if (!flush()) return -1;
    return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  // Sends what is held; false when it cannot be sent.
  bool flush() const {
    if (held_.empty()) return true;
    std::string bytes = std::move(held_);
    held_.clear();
    return send_all(bytes.data(), bytes.size());
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.client_ip;
    port = c_.via_proxy ? 0 : c_.peer_port;
  }
  // Looked up by the connection's first request, on its worker: the watcher admits a burst of
  // connections one after another, and asks the system only what it needs.
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (c_.local_ip.empty()) address_of(c_.fd, false, c_.local_ip, c_.local_port);
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

  std::uint64_t consumed() const { return consumed_; }

 private:
  // A client that went away shows as the end of its input; a chat stream then stops.
  bool still_there(short revents) const {
    if (revents & (POLLHUP | POLLERR)) return false;
    char b;
    if (revents & POLLIN) return ::recv(c_.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
    return true;
  }

  static constexpr std::size_t kHoldAtMost = 16 * 1024, kJoinAtMost = 64 * 1024;

  bool send_all(const char* ptr, std::size_t size) const {
    std::size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(c_.fd, ptr + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLOUT, write_timeout_)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Reads of a request end with its time limit.
  std::chrono::milliseconds read_budget() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(c_.deadline - Clock::now());
  }
  bool wait(short what, std::chrono::milliseconds budget) const {
    if (stopping_) return false;
    for (;;) {
      if (budget.count() <= 0) return false;
      pollfd p{c_.fd, what, 0};
      auto start = Clock::now();
      int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(budget.count(), 1 << 30)));
      if (rc > 0) return (p.revents & (what | POLLHUP | POLLERR)) != 0;
      if (rc == 0 || errno != EINTR) return false;
      budget -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
  }

  const std::atomic<bool>& stopping_;
  std::chrono::milliseconds write_timeout_;
  Conn& c_;
  std::uint64_t consumed_ = 0;
  mutable std::string held_;
  bool first_write_ = true;
};

}  // namespace vexal::common::http::detail
