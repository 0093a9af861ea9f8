#include "shell/program_log.h"

#include "common/known_folders.h"
#include "common/log.h"
#include "common/secure_files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vexal::ide::shell {
namespace {

constexpr off_t kRotateAt = 1 << 20;

std::mutex log_mutex;
int log_fd = -1;
// A message that repeats (a library may say the same thing dozens of times in
// a row) is written once, followed by how often it came again.
std::string last_text;
int repeats = 0;

void write_line(std::string_view text) {
  std::string line = common::log::utc_timestamp() + " " + std::string(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(log_fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void write_repeats() {
  if (repeats > 0) write_line("(the line above came " + std::to_string(repeats) + " more times)");
  repeats = 0;
}

void append(std::string_view text) {
  std::lock_guard lock(log_mutex);
  if (log_fd < 0) return;
  if (text == last_text) {
    ++repeats;
    return;
  }
  write_repeats();
  last_text = text;
  write_line(text);
}

const char* level_name(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARNING";
  if (level & G_LOG_LEVEL_MESSAGE) return "MESSAGE";
  if (level & G_LOG_LEVEL_INFO) return "INFO";
  return "DEBUG";
}

// Library messages go to the log; informational and debug ones keep GLib's
// own handling (shown only when G_MESSAGES_DEBUG asks for them).
GLogWriterOutput write_library_message(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) return g_log_writer_default(level, fields, n_fields, nullptr);
  std::string domain = "?", message;
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& f = fields[i];
    if (f.length != -1) continue;  // the text fields are NUL-terminated
    if (std::string_view(f.key) == "GLIB_DOMAIN") domain = static_cast<const char*>(f.value);
    if (std::string_view(f.key) == "MESSAGE") message = static_cast<const char*>(f.value);
  }
  append(domain + " " + level_name(level) + ": " + message);
  // A fatal error still says why on the terminal before the process ends.
  if (level & G_LOG_LEVEL_ERROR) return g_log_writer_default(level, fields, n_fields, nullptr);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::optional<std::filesystem::path> open_program_log(std::string_view start_line) {
  auto state = common::platform::user_state_folder();
  if (!state) return std::nullopt;
  const auto folder = *state / "vexal-ide";
  if (common::platform::create_folders(folder, 0700)) return std::nullopt;
  const auto file = folder / "vexal-ide.log";
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRotateAt) {
    const auto old = folder / "vexal-ide.log.1";
    ::rename(file.c_str(), old.c_str());
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  {
    std::lock_guard lock(log_mutex);
    if (log_fd >= 0) ::close(log_fd);
    log_fd = fd;
    last_text.clear();
    repeats = 0;
  }
  static std::once_flag writer_set;  // GLib takes a writer once per process
  std::call_once(writer_set, [] {
    g_log_set_writer_func(write_library_message, nullptr, nullptr);
    // A run of repeats still open when the program ends keeps its count.
    std::atexit([] {
      std::lock_guard lock(log_mutex);
      if (log_fd >= 0) write_repeats();
    });
  });
  // The program's lines: the terminal as before, and the log in the log's form.
  common::log::set_sink([](const common::log::Line& line) {
    const std::string out = common::log::terminal_text(line) + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
    append(std::string(common::log::level_name(line.level)) + " " + common::log::terminal_text(line));
  });
  // The start line is the log's own: the terminal stays quiet.
  append("info [vexal-ide] " + std::string(start_line));
  return file;
}

}  // namespace vexal::ide::shell
