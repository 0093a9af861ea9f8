#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vexal::bridge::log {
namespace {
std::mutex g_mutex;
std::string g_path;
int g_fd = -1;
constexpr off_t kRotateAt = 1 << 20;

int open_file(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}
}  // namespace

void open(const std::string& folder) {
  std::lock_guard lock(g_mutex);
  g_path = folder + "/mcp-bridge.log";
  g_fd = open_file(g_path);
  if (g_fd >= 0) fchmod(g_fd, 0600);
}

void line(std::string_view text) {
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &tm);
  std::string out = stamp;
  out.append(text);
  out += '\n';
  std::lock_guard lock(g_mutex);
  if (g_fd < 0) {
    (void)!::write(STDERR_FILENO, out.data(), out.size());
    return;
  }
  struct stat st {};
  if (fstat(g_fd, &st) == 0 && st.st_size > kRotateAt) {
    ::close(g_fd);
    ::rename(g_path.c_str(), (g_path + ".1").c_str());
    g_fd = open_file(g_path);
    if (g_fd < 0) return;
  }
  (void)!::write(g_fd, out.data(), out.size());
}

}  // namespace vexal::bridge::log
