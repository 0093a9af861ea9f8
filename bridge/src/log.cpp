#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace vexal::bridge {
namespace {

constexpr off_t kRotateAt = 1 << 20;

int open_file(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

off_t size_of(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// The file and its rotation; the logger hands it one line at a time. The file's size is counted
// here rather than asked of the system before every line (a call logs one).
struct LogFile {
  std::string path;
  int fd = -1;
  off_t size = 0;

  void write(const common::log::Line& line) {
    std::string out = common::log::file_text(line) + "\n";
    if (size > kRotateAt) {
      ::close(fd);
      ::rename(path.c_str(), (path + ".1").c_str());
      fd = open_file(path);
      if (fd < 0) return;
      size = size_of(fd);
    }
    ssize_t n = ::write(fd, out.data(), out.size());
    if (n > 0) size += n;
  }
};

}  // namespace

void open_log_file(const std::string& folder) {
  auto file = std::make_shared<LogFile>();
  file->path = folder + "/mcp-bridge.log";
  file->fd = open_file(file->path);
  if (file->fd < 0) return;
  fchmod(file->fd, 0600);
  file->size = size_of(file->fd);
  // An error also reaches a terminal, for a bridge started by hand.
  common::log::set_sink([file](const common::log::Line& line) {
    if (line.level == common::log::Level::error) {
      const std::string out = common::log::terminal_text(line) + "\n";
      (void)!::write(STDERR_FILENO, out.data(), out.size());
    }
    if (file->fd >= 0) file->write(line);
  });
}

}  // namespace vexal::bridge
