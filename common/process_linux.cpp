/*
 * Starts programs with posix_spawn and, for run_captured, collects their output and exit code.
 * spawn_process prepares the environment, pipes and signal state, then hands the parent's pipe
 * ends and the pid to a ChildProcess. run_captured takes both output ends out of it and polls them
 * together with the child's end, so that neither stream can stall the other. Pipes still open when
 * it stops go to a detached thread, which then owns them. A child must be reaped once, either by
 * ChildProcess::wait or by run_captured itself.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace vexal::common::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

int status_to_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps `pid`; returns 1 when it has ended, 0 when not yet (non-blocking), -1 on error.
int reap(int pid, bool block, int& code, int& err) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) {
      code = status_to_code(status);
      return 1;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    err = errno;
    return -1;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps reading pipes that background children still hold, so they never
// block on a full pipe, and closes them at their end.
void drain_in_background(int a, int b) {
  std::thread([a, b] {
    int fds[2] = {a, b};
    for (int fd : fds) {
      if (fd < 0) continue;
      int flags = ::fcntl(fd, F_GETFL);
      // The read below takes a failure other than EINTR for the end of the pipe, EAGAIN included,
      // so the non-blocking flag that run_captured set is cleared first.
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    pollfd p[2];
    for (;;) {
      int n = 0;
      for (int fd : fds)
        if (fd >= 0) p[n++] = {fd, POLLIN, 0};
      if (n == 0) return;
      if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      char buf[65536];
      for (int i = 0; i < n; ++i) {
        // When the last writer has gone, poll may report POLLHUP without POLLIN; the read must
        // still happen, as its 0 is what closes the descriptor and lets the thread finish.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::read(p[i].fd, buf, sizeof buf);
        if (r <= 0 && !(r < 0 && errno == EINTR)) {
          for (int& fd : fds)
            if (fd == p[i].fd) close_fd(fd);
        }
      }
    }
    for (int& fd : fds) close_fd(fd);
  }).detach();
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), in_fd_(o.in_fd_), out_fd_(o.out_fd_), err_fd_(o.err_fd_) {
  // The source gives up its descriptors, or both destructors would close the same numbers, which
  // may belong to something else by then.
  o.pid_ = o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    pid_ = o.pid_;
    in_fd_ = o.in_fd_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    o.pid_ = o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

int ChildProcess::take_stdin() {
  int fd = in_fd_;
  in_fd_ = -1;
  return fd;
}

int ChildProcess::take_stdout() {
  int fd = out_fd_;
  out_fd_ = -1;
  return fd;
}

int ChildProcess::take_stderr() {
  int fd = err_fd_;
  err_fd_ = -1;
  return fd;
}

std::error_code ChildProcess::wait(int& exit_code) {
  if (pid_ < 0) return errno_code(ECHILD);
  int err = 0;
  if (reap(pid_, true, exit_code, err) < 0) return errno_code(err);
  // Once reaped, the pid may be reused by the system; forgetting it makes a second wait return
  // ECHILD.
  pid_ = -1;
  return {};
}

std::error_code spawn_process(const SpawnRequest& request, ChildProcess& child) {
  if (request.argv.empty()) return errno_code(EINVAL);
  for (const auto& a : request.argv)
    if (a.find('\0') != std::string::npos) return errno_code(EINVAL);

  // Environment: ours (or the one given), with the extra variables set over it.
  std::vector<std::string> env_storage;
  auto keep = [&](std::string_view entry) {
    // Drops an entry that extra_env replaces. The '=' check compares whole names: "PATH" replaces
    // "PATH=/bin" but leaves "PATHX=1".
    for (const auto& [k, v] : request.extra_env)
      if (entry.size() > k.size() && entry.compare(0, k.size(), k) == 0 && entry[k.size()] == '=') return;
    env_storage.emplace_back(entry);
  };
  if (request.environment) {
    for (const auto& e : *request.environment) keep(e);
  } else {
    for (char** e = environ; e && *e; ++e) keep(*e);
  }
  for (const auto& [k, v] : request.extra_env) env_storage.push_back(k + "=" + v);
  std::string program = request.argv[0];
  if (request.search_path) {
    // Looks in the child's finished environment, so a PATH set through extra_env counts. Only the
    // file to run changes; the child still sees argv[0] as given.
    program = find_on_path(program, environment_value(env_storage, "PATH"));
    if (program.empty()) return errno_code(ENOENT);
  }
  std::vector<char*> envp;
  // Pointers are taken only now that env_storage is complete, since further growth could move the
  // strings.
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; the copies that
  // dup2 makes for the child do not carry the flag.
  if (request.stdin_from == Input::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return errno_code(e);
  }
  if (request.stdout_to == Output::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return errno_code(e);
  }
  if (request.stderr_to == Output::pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return errno_code(e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The actions run in the child in the order they are added: the pipe ends must be copied to 0, 1
  // and 2 before the closing of everything from 3 up.
  if (request.cwd) posix_spawn_file_actions_addchdir_np(&fa, request.cwd->c_str());
  if (in_pipe[0] >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_pipe[1] >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_pipe[1] >= 0)
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours leaks into the child, whatever other threads opened.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask would otherwise pass through exec to the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed here whether or not the start worked. If the parent kept a write
  // end, reading the output would never reach its end.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  // posix_spawn returns the error number itself rather than setting errno. cleanup skips the ends
  // closed above, as close_fd set them to -1.
  if (rc != 0) {
    cleanup();
    return errno_code(rc);
  }
  // Assigning an empty object first closes any pipe ends the caller's object still held.
  child = ChildProcess();
  child.pid_ = pid;
  child.in_fd_ = in_pipe[1];
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return {};
}

std::string environment_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& e : environment)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return "";
}

std::string find_on_path(const std::string& command, const std::string& path_list) {
  if (command.find('/') != std::string::npos) return command;
  size_t start = 0;
  // "<=" lets a trailing colon count as a last, empty entry: "/bin:" tries "/bin", then start is
  // 5, equal to the size, and "." is tried. An empty list likewise tries ".".
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

CapturedRun run_captured(SpawnRequest request, const CaptureOptions& options) {
  CapturedRun run;
  request.stdout_to = Output::pipe;
  request.stderr_to = Output::pipe;
  ChildProcess child;
  if (auto ec = spawn_process(request, child)) {
    run.start_error = ec;
    return run;
  }
  const int pid = child.pid();
  int fds[2] = {child.take_stdout(), child.take_stderr()};
  std::string* bufs[2] = {&run.out, &run.err};
  bool* truncated[2] = {&run.out_truncated, &run.err_truncated};
  // Non-blocking, so the inner loop below can read until EAGAIN without hanging on a quiet pipe
  // while the other one fills.
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // The end of the child wakes poll through its pidfd; without one, poll wakes every 50 ms to look.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  auto deadline = std::chrono::steady_clock::time_point::max();
  auto try_reap = [&](bool block) {
    int code = -1, err = 0;
    int r = reap(pid, block, code, err);
    if (r == 1) {
      ended = true;
      run.exit_code = code;
    } else if (r < 0) {
      ended = true;
      run.problem = "Failed to wait for the command: " + std::string(std::strerror(err)) + " (os error " +
                    std::to_string(err) + ")";
    }
    // The grace time starts when the end is noticed. A failed wait counts as ended too, so the
    // loop does not retry it forever.
    if (ended) deadline = std::chrono::steady_clock::now() + options.grace_after_exit;
  };

  char buf[65536];
  for (;;) {
    // Both outputs are at their end, but the child may have closed them and still be running, so
    // this waits without a time limit.
    if (fds[0] < 0 && fds[1] < 0) {
      if (!ended) try_reap(true);
      break;
    }
    pollfd p[3];
    int idx[3] = {-1, -1, -1};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        idx[n] = i;
        p[n++] = {fds[i], POLLIN, 0};
      }
    // After the reap the pidfd would stay readable and wake poll at once every time, so it is
    // watched only until then. It is added last, which the check of p[n - 1] below relies on; its
    // idx stays -1, so it is not read as output.
    bool watch_pid = !ended && pidfd >= 0;
    if (watch_pid) p[n++] = {pidfd, POLLIN, 0};
    int timeout = -1;
    if (ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Background children may hold the pipes open long after the program has ended; what they
      // write after the deadline is not captured.
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    } else if (pidfd < 0) {
      timeout = 50;
    }
    int r = ::poll(p, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      run.problem = "Failed to read the command's output: " + std::string(std::strerror(errno));
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (idx[k] < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = idx[k];
      for (;;) {
        ssize_t got = ::read(fds[i], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
          close_fd(fds[i]);
          break;
        }
        // Reading goes on past the limit, so the child never blocks on a full pipe, but the excess
        // is thrown away. With a limit of 100, 95 bytes kept and 20 read, room is 5: five are
        // appended and the stream is marked truncated.
        std::size_t room =
            options.max_bytes_per_stream > bufs[i]->size() ? options.max_bytes_per_stream - bufs[i]->size() : 0;
        std::size_t take = std::min(room, static_cast<std::size_t>(got));
        bufs[i]->append(buf, take);
        if (take < static_cast<std::size_t>(got)) *truncated[i] = true;
      }
    }
    if (!ended) {
      bool pid_ready = watch_pid && (p[n - 1].revents & POLLIN);
      // Without a pidfd, each pass asks without blocking, at the latest after the 50 ms timeout.
      if (pid_ready || pidfd < 0) try_reap(false);
    }
  }
  // Draining must start before the blocking reap: after a poll failure the child may still be
  // writing, and with nobody reading it could block on a full pipe and never end.
  if (fds[0] >= 0 || fds[1] >= 0) drain_in_background(fds[0], fds[1]);
  if (!ended) try_reap(true);
  if (pidfd >= 0) ::close(pidfd);
  return run;
}

}  // namespace vexal::common::platform
