// A loopback port for a program a test starts and tells where to listen. A port the kernel
// hands out for bind(0) and that is then closed can be given again before the program binds
// it: to another test running at the same time (ctest -j), or as the source port of any
// outgoing connection. So the port comes from below the kernel's ephemeral range (never handed
// out on its own), and a lock file held until this test process ends keeps parallel tests
// from choosing the same one (a record lock on one file in /tmp, which is all it leaves).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace vexal::test {

namespace detail {

inline bool bindable(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Ports below the ephemeral range, from 10000 on (or above it when it starts lower).
inline std::pair<int, int> unassigned_range() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low - 1 >= 11000) return {10000, low - 1};
  return {high + 1, 65535};
}

}  // namespace detail

inline int free_port() {
  static std::mutex m;
  static std::set<int> mine;
  static int locks = -1;  // one file; a lock on byte <port> holds that port
  std::lock_guard lk(m);
  if (locks < 0) {
    const std::string path = "/tmp/vexal-test-ports-" + std::to_string(::getuid()) + ".lock";
    locks = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (locks < 0) throw std::runtime_error("cannot open " + path);
  }
  auto [low, high] = detail::unassigned_range();
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> in(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = in(pick);
    if (mine.count(port)) continue;
    // Record locks belong to this process and go when it ends, however it ends.
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    if (::fcntl(locks, F_SETLK, &l) != 0 || !detail::bindable(port)) continue;
    mine.insert(port);
    return port;
  }
  throw std::runtime_error("no free loopback port for the test");
}

}  // namespace vexal::test
