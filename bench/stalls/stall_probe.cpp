// Preloaded into vexal-ide by the page benches (bench/lib/page-bench.mjs). It
// wraps the poll function of GLib's default main context: the time from one
// poll's return to the next poll is one round of the main thread's loop
// (checking and dispatching sources), during which no input is handled and no
// frame is drawn. In the host that thread is the window's; in WebKitWebProcess
// it is the page's own (its scripts, style, layout and the paint's recording).
// Every round longer than VEXAL_STALL_MIN_US (default 4000) is appended to
// VEXAL_STALL_LOG.<program> as
//   <CLOCK_MONOTONIC ns at the round's start> <wall µs> <main-thread CPU µs> <µs waiting for a core> <pid>
// The fourth figure (the scheduler's run-queue wait of the thread) is what a
// loaded machine adds; wall less that wait is the program's own stall.
#include <fcntl.h>
#include <glib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int log_fd = -1;
int schedstat_fd = -1;  // the main thread's: run time, run-queue wait, time slices (ns)
long long round_wait = 0;
long min_us = 4000;
bool in_round = false;
timespec round_wall{}, round_cpu{};

long long ns(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

long long runqueue_wait_ns() {
  char buf[128];
  ssize_t n = schedstat_fd < 0 ? -1 : ::pread(schedstat_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  long long run = 0, wait = 0;
  std::sscanf(buf, "%lld %lld", &run, &wait);
  return wait;
}

gint probe_poll(GPollFD* fds, guint nfds, gint timeout) {
  if (in_round) {
    timespec wall{}, cpu{};
    clock_gettime(CLOCK_MONOTONIC, &wall);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    long wall_us = static_cast<long>((ns(wall) - ns(round_wall)) / 1000);
    if (wall_us >= min_us) {
      char line[96];
      int n = std::snprintf(line, sizeof line, "%lld %ld %ld %lld %d\n", ns(round_wall), wall_us,
                            static_cast<long>((ns(cpu) - ns(round_cpu)) / 1000),
                            (runqueue_wait_ns() - round_wait) / 1000, static_cast<int>(::getpid()));
      if (n > 0) (void)!::write(log_fd, line, static_cast<size_t>(n));
    }
  }
  gint r = g_poll(fds, nfds, timeout);
  clock_gettime(CLOCK_MONOTONIC, &round_wall);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &round_cpu);
  round_wait = runqueue_wait_ns();
  in_round = true;
  return r;
}

// The program's file name when it is one of those named in VEXAL_STALL_PROGRAM
// (separated by ","); the other processes that inherit the preload (the
// network process, the bridge) are left alone.
std::string probed_program() {
  const char* want = std::getenv("VEXAL_STALL_PROGRAM");
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!want || n <= 0) return {};
  exe[n] = '\0';
  const char* slash = std::strrchr(exe, '/');
  std::string base = slash ? slash + 1 : exe;
  std::string list = std::string(",") + want + ",";
  return list.find("," + base + ",") == std::string::npos ? std::string() : base;
}

__attribute__((constructor)) void install() {
  const char* path = std::getenv("VEXAL_STALL_LOG");
  std::string program = probed_program();
  if (!path || program.empty()) return;
  if (const char* m = std::getenv("VEXAL_STALL_MIN_US")) min_us = std::atol(m);
  log_fd = ::open((std::string(path) + "." + program).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return;
  schedstat_fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  g_main_context_set_poll_func(g_main_context_default(), probe_poll);
}

}  // namespace
