#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
    std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || d == name;
    if (!dropped) env.push_back(std::move(entry));
  }
  return env;
}

namespace {
std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
  return "";
}

// posix_spawnp searches the PATH of the calling process; look the command up in the
// child's PATH ourselves so that the error can name the command and the PATH searched.
std::string find_on_path(const std::string& command, const std::string& path) {
  if (command.find('/') != std::string::npos) return command;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}
}  // namespace

bool spawn_process(const std::string& command, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, SpawnedProcess& out, std::string& err) {
  std::string path_var = env_value(env, "PATH");
  std::string program = find_on_path(command, path_var);
  if (program.empty()) {
    err = "command not found: " + command + " (PATH=" + path_var + ")";
    return false;
  }
  int in[2], outp[2], errp[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    err = std::strerror(errno);
    return false;
  }
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    err = std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    err = std::strerror(errno);
    for (int fd : {in[0], in[1], outp[0], outp[1]}) ::close(fd);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(outp[1]);
  ::close(errp[1]);
  if (rc != 0) {
    for (int fd : {in[1], outp[0], errp[0]}) ::close(fd);
    err = rc == ENOENT ? "command not found: " + command + " (PATH=" + path_var + ")"
                       : "cannot start " + command + ": " + std::strerror(rc);
    return false;
  }
  out = SpawnedProcess{pid, in[1], outp[0], errp[0]};
  return true;
}

// Zombies are left out: they are gone for every purpose but their parent's bookkeeping, and a
// container's first process may be slow to reap them.
bool process_group_alive(pid_t pgid) {
  if (pgid <= 0 || ::kill(-pgid, 0) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool alive = false;
  while (dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + d->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    return !process_group_alive(pgid);
  };
  if (!process_group_alive(pgid)) return;
  ::kill(-pgid, SIGTERM);
  if (wait_gone(grace_ms)) return;
  ::kill(-pgid, SIGKILL);
  wait_gone(grace_ms);
}

}  // namespace vexal::bridge
