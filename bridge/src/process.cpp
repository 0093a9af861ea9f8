/*
 * Starts the child processes of stdio servers and ends their whole process groups. A caller builds
 * the environment with child_environment(), passes it to spawn_process(), and later hands the
 * returned pid, which is also the group id, to kill_process_group(). That call signals the group
 * and polls process_group_alive() to learn when it is gone. Nothing is kept between calls, so the
 * caller holds the pid and the three pipe ends.
 */
#include "process.h"

#include "common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace vexal::bridge {

std::vector<std::string> child_environment(const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // Names are compared whole: dropping "TOKEN" removes "TOKEN=x" but keeps "TOKEN2=x". An entry
    // without '=' counts as all name.
    std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || d == name;
    if (!dropped) env.push_back(std::move(entry));
  }
  return env;
}

common::Result<SpawnedProcess> spawn_process(const std::string& command, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env) {
  common::platform::SpawnRequest request;
  // The command goes in as argv[0], with the caller's arguments after it.
  request.argv.push_back(command);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.environment = env;
  request.search_path = true;
  request.stdin_from = common::platform::Input::pipe;
  request.stdout_to = common::platform::Output::pipe;
  request.stderr_to = common::platform::Output::pipe;
  common::platform::ChildProcess child;
  if (auto ec = common::platform::spawn_process(request, child)) {
    // posix_spawnp would search our own PATH; the child's is the one that counts, and it is named.
    if (ec == std::errc::no_such_file_or_directory)
      return common::Result<SpawnedProcess>::fail(
          "command not found: " + command + " (PATH=" + common::platform::environment_value(env, "PATH") + ")",
          common::ErrorKind::not_found);
    return common::Result<SpawnedProcess>::fail("cannot start " + command + ": " + ec.message(), common::ErrorKind::io);
  }
  // The take_ calls hand the pipe ends to the caller, who must close them.
  return common::Result<SpawnedProcess>::ok(
      SpawnedProcess{child.pid(), child.take_stdin(), child.take_stdout(), child.take_stderr()});
}

// Zombies are left out: they are gone for every purpose but their parent's bookkeeping, and a
// container's first process may be slow to reap them.
bool process_group_alive(pid_t pgid) {
  // Signal 0 delivers nothing and just tests for a target. Without the first check, 0 would mean
  // the caller's own group and -1 would become process 1.
  if (pgid <= 0 || ::kill(-pgid, 0) != 0) return false;
  DIR* proc = ::opendir("/proc");
  // Without /proc, zombies cannot be told apart, so the answer of kill() stands.
  if (!proc) return true;
  bool alive = false;
  while (dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + d->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A process may exit between the directory read and this open, so it is skipped.
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // pid (comm) state ppid pgrp ...; comm may hold spaces, so parse after the last ')'.
    const char* rp = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    // For "42 (a) b) S 1 40" this reads state S, parent 1 and group 40.
    if (!rp || std::sscanf(rp + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

void kill_process_group(pid_t pgid, int grace_ms) {
  if (pgid <= 0) return;
  auto wait_gone = [&](int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (process_group_alive(pgid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Looked at once more, since the group may have ended during the last sleep.
    return !process_group_alive(pgid);
  };
  if (!process_group_alive(pgid)) return;
  ::kill(-pgid, SIGTERM);
  if (wait_gone(grace_ms)) return;
  ::kill(-pgid, SIGKILL);
  wait_gone(grace_ms);
}

}  // namespace vexal::bridge
