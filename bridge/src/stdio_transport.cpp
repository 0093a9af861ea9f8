// MCP over a child's standard streams: newline-delimited JSON-RPC 2.0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "log.h"
#include "process.h"
#include "rpc_id.h"
#include "transport.h"

namespace vexal::bridge {
namespace {

constexpr size_t kStderrRing = 64 * 1024;
constexpr size_t kMaxLine = 64 * 1024 * 1024;  // one message larger than this is dropped

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(StdioOptions o) : opts_(std::move(o)) {}
  ~StdioTransport() override { close(); }

  common::Result<void> open(MessageFn on_message, ClosedFn on_closed) override {
    // A close that came first (a server stopped while it was being connected) starts nothing:
    // a process started now would be left running, and the next close would wait for it forever.
    std::lock_guard life(life_mutex_);
    if (closing_) return common::Result<void>::fail("the server is stopping", common::ErrorKind::closed);
    on_message_ = std::move(on_message);
    on_closed_ = std::move(on_closed);
    auto started = spawn_process(opts_.command, opts_.args, opts_.env);
    if (!started) return common::Result<void>::fail(std::move(started.error), started.kind);
    proc_ = *started;
    // Read only after poll said so, by whichever thread holds the turn to read (read_until).
    ::fcntl(proc_.stdout_fd, F_SETFL, ::fcntl(proc_.stdout_fd, F_GETFL) | O_NONBLOCK);
    common::log::info("started '" + opts_.log_name + "' (pid " + std::to_string(proc_.pid) + ")");
    stdout_thread_ = std::thread([this] { read_stdout(); });
    stderr_thread_ = std::thread([this] { read_stderr(); });
    wait_thread_ = std::thread([this] { wait_exit(); });
    return common::Result<void>::ok();
  }

  common::Result<void> send(const Json& message) override {
    std::string line = to_text(message);
    line += '\n';
    std::lock_guard lock(write_mutex_);
    if (proc_.stdin_fd < 0)
      return common::Result<void>::fail("the server's input is closed", common::ErrorKind::closed);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(proc_.stdin_fd, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return common::Result<void>::fail("cannot write to the server: " + std::string(std::strerror(errno)),
                                          common::ErrorKind::io);
      off += static_cast<size_t>(n);
    }
    return common::Result<void>::ok();
  }

  void close() override {
    bool again;
    {
      std::lock_guard life(life_mutex_);  // an open under way ends first, and is then closed here
      again = closing_.exchange(true);
    }
    if (again) {
      join();
      return;
    }
    if (proc_.pid > 0) {
      {
        std::lock_guard lock(write_mutex_);
        if (proc_.stdin_fd >= 0) ::close(proc_.stdin_fd);
        proc_.stdin_fd = -1;
      }
      // A server is asked to end by closing its input; a process group that outlives it
      // (the server's own children included) is ended by signal.
      std::unique_lock lock(state_mutex_);
      state_cv_.wait_for(lock, std::chrono::milliseconds(opts_.stop_grace_ms), [&] { return exited_; });
      lock.unlock();
      kill_process_group(proc_.pid, opts_.stop_grace_ms);
    }
    join();
  }

  // The caller of a request reads its own answer when no other thread is reading, instead of
  // being woken by the reader thread once the answer is in: one thread wake-up fewer per call.
  bool read_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) override {
    if (!take_turn(false)) return false;
    bool more = true;
    while (more && !closing_ && !done()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      // In slices, so that a close never waits long for a caller still reading.
      if (wait_readable(static_cast<int>(std::min<int64_t>(left, 200)))) more = read_available();
    }
    end_turn(!more);
    return true;
  }

  pid_t pid() const override { return proc_.pid; }
  std::string kind() const override { return "stdio"; }

 private:
  void join() {
    std::lock_guard lock(join_mutex_);
    {
      // No caller reads from the pipe once it is closed.
      std::unique_lock turn(read_mutex_);
      read_cv_.wait(turn, [&] { return !reading_; });
      read_ended_ = true;
    }
    for (auto* t : {&stdout_thread_, &stderr_thread_, &wait_thread_})
      if (t->joinable()) t->join();
    for (int* fd : {&proc_.stdout_fd, &proc_.stderr_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // Whoever reads holds the turn: the reader thread while no caller reads its own answer.
  // `wait` makes the reader thread wait for a caller's turn to end; a caller never waits.
  bool take_turn(bool wait) {
    std::unique_lock lock(read_mutex_);
    if (wait) read_cv_.wait(lock, [&] { return !reading_ || read_ended_; });
    if (reading_ || read_ended_) return false;
    reading_ = true;
    return true;
  }

  void end_turn(bool ended) {
    {
      std::lock_guard lock(read_mutex_);
      reading_ = false;
      read_ended_ = read_ended_ || ended;
    }
    read_cv_.notify_all();
  }

  // False when the wait ran out.
  bool wait_readable(int timeout_ms) {
    pollfd p{proc_.stdout_fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    return n > 0 || (n < 0 && errno != EINTR);
  }

  void read_stdout() {
    for (;;) {
      wait_readable(-1);
      if (!take_turn(true)) break;
      bool more = read_available();
      end_turn(!more);
      if (!more) break;
    }
    std::lock_guard lock(state_mutex_);
    stdout_eof_ = true;
    state_cv_.notify_all();
  }

  // Reads what the pipe holds and handles each whole line; false once the output has ended.
  // Only the holder of the turn calls it.
  bool read_available() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(proc_.stdout_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      take_bytes(std::string_view(chunk, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < sizeof chunk) return true;
    }
  }

  void take_bytes(std::string_view in) {
    if (dropping_) {
      size_t nl = in.find('\n');
      dropped_.feed(in.substr(0, nl));
      if (nl == std::string_view::npos) return;
      dropping_ = false;
      if (auto id = dropped_.answer_id()) on_message_(unreadable_answer(*id, "it is larger than 64 MiB"));
      in.remove_prefix(nl + 1);
    }
    // Only the new bytes are searched for line ends.
    size_t from = line_.size(), start = 0;
    line_.append(in);
    for (size_t nl; (nl = line_.find('\n', from)) != std::string::npos; from = start = nl + 1)
      handle_line(std::string_view(line_).substr(start, nl - start));
    line_.erase(0, start);
    if (line_.size() > kMaxLine) {
      common::log::info("'" + opts_.log_name + "' wrote a line over 64 MiB; dropped");
      dropped_ = RpcIdScanner();
      dropped_.feed(line_);
      line_.clear();
      dropping_ = true;
    }
  }

  void handle_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool blank = true;
    for (char c : line) blank = blank && (c == ' ' || c == '\t');
    if (blank) return;
    auto msg = parse_peer_json(line);
    if (!msg || !msg->is_object()) {
      // An answer that cannot be read fails its call now; other lines (some servers print
      // banners or progress on standard output) are skipped, never a reason to stop.
      if (auto failed = unreadable_answer_for(line)) return on_message_(std::move(*failed));
      common::log::info("'" + opts_.log_name + "' wrote a line that is not a JSON-RPC message; skipped (" +
                        std::to_string(line.size()) + " bytes)");
      return;
    }
    on_message_(std::move(*msg));
  }

  void read_stderr() {
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(proc_.stderr_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(state_mutex_);
      stderr_ring_.append(chunk, static_cast<size_t>(n));
      if (stderr_ring_.size() > kStderrRing) stderr_ring_.erase(0, stderr_ring_.size() - kStderrRing);
    }
    std::lock_guard lock(state_mutex_);
    stderr_eof_ = true;
    state_cv_.notify_all();
  }

  void wait_exit() {
    int status = 0;
    while (::waitpid(proc_.pid, &status, 0) < 0 && errno == EINTR) {}
    std::string how = WIFEXITED(status)     ? "exited with status " + std::to_string(WEXITSTATUS(status))
                      : WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                            : "ended";
    std::unique_lock lock(state_mutex_);
    exited_ = true;
    state_cv_.notify_all();
    // Let the last answers on standard output, and the last words on standard error (the
    // reason shown), arrive before the pending calls are failed. Only a process still holding
    // the pipes open makes this wait run out.
    state_cv_.wait_for(lock, std::chrono::milliseconds(1000), [&] { return stdout_eof_ && stderr_eof_; });
    std::string tail = stderr_tail();
    lock.unlock();
    std::string reason = "the server " + how + (tail.empty() ? "" : ": " + tail);
    common::log::info("'" + opts_.log_name + "' " + how);
    if (!closing_) on_closed_(reason);
  }

  // The last non-empty line of the server's error output, cut to a readable length.
  // Stack frames and Node's version footer are skipped: they say nothing to the user.
  std::string stderr_tail() const {
    std::string text = stderr_ring_;
    std::string last;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line(trim_white_space(std::string_view(text).substr(start, nl - start)));
      start = nl + 1;
      if (line.empty() || line.rfind("at ", 0) == 0 || line.rfind("Node.js v", 0) == 0) continue;
      last = line;
    }
    if (last.size() > 500) last = last.substr(0, 500) + "...";
    return last;
  }

  StdioOptions opts_;
  SpawnedProcess proc_;
  MessageFn on_message_;
  ClosedFn on_closed_;
  std::thread stdout_thread_, stderr_thread_, wait_thread_;
  std::mutex life_mutex_;  // open against close
  std::mutex write_mutex_, state_mutex_, join_mutex_;
  std::condition_variable state_cv_;
  std::string stderr_ring_;
  // The turn to read standard output, and what is read of it: held by the turn.
  std::mutex read_mutex_;
  std::condition_variable read_cv_;
  bool reading_ = false, read_ended_ = false;
  std::string line_;       // the start of a line: no line end in it
  bool dropping_ = false;  // inside a line past the limit, whose id is looked for as it goes by
  RpcIdScanner dropped_;
  bool exited_ = false, stdout_eof_ = false, stderr_eof_ = false;
  std::atomic<bool> closing_{false};
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(StdioOptions opts) {
  return std::make_unique<StdioTransport>(std::move(opts));
}

}  // namespace vexal::bridge
