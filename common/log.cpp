/*
 * Builds log lines and hands them to a sink, or to standard error when none is set. The setters
 * and write share one state behind one mutex, so lines from several threads come out one at a
 * time. write filters by level, masks the registered secrets, flattens line ends and then passes
 * the line on. The formatting functions take no lock, so a sink may call them.
 */
#include "common/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <vector>

namespace vexal::common::log {
namespace {

constexpr std::string_view kMask = "[secret]";

struct State {
  std::mutex mutex;
  std::string program = "vexal";
  Level lowest = Level::info;
  Sink sink;
  std::vector<std::string> secrets;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log while the program ends
  return *s;
}

void write_stderr(const Line& line) {
  std::string out = terminal_text(line) + "\n";
  // The system may take only part of the line, so the loop continues from `done`; on a failure the
  // rest is dropped.
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
  }
  return "info";
}

void set_program(std::string_view tag) {
  std::lock_guard lock(state().mutex);
  state().program = tag;
}

void set_level(Level lowest) {
  std::lock_guard lock(state().mutex);
  state().lowest = lowest;
}

void set_sink(Sink sink) {
  std::lock_guard lock(state().mutex);
  state().sink = std::move(sink);
}

void add_secret(std::string_view value) {
  if (value.empty()) return;
  std::lock_guard lock(state().mutex);
  for (const auto& s : state().secrets)
    if (s == value) return;
  state().secrets.emplace_back(value);
}

void write(Level level, std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (level < s.lowest) return;
  std::string masked(text);
  // Masking comes before line ends are replaced, so that a secret holding a line end still
  // matches. The search resumes after the mask, or a secret that is part of the mask's own text
  // would match forever. With the secret "abc", "abcabc" becomes "[secret]abc" and the search goes
  // on at 8.
  for (const auto& secret : s.secrets)
    for (std::size_t at = 0; (at = masked.find(secret, at)) != std::string::npos; at += kMask.size())
      masked.replace(at, secret.size(), kMask);
  for (char& c : masked)
    if (c == '\n' || c == '\r') c = ' ';
  // The line only views `program` and `masked`, so a sink that keeps the text must copy it. The
  // sink runs with the mutex held and must not log or call a setter, which would lock it again.
  const Line line{level, s.program, masked};
  if (s.sink)
    s.sink(line);
  else
    write_stderr(line);
}

std::string terminal_text(const Line& line) {
  std::string out;
  out.reserve(line.program.size() + line.text.size() + 3);
  out.append("[").append(line.program).append("] ").append(line.text);
  return out;
}

std::string file_text(const Line& line) {
  return utc_timestamp() + " " + std::string(level_name(line.level)) + " " + terminal_text(line);
}

std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace vexal::common::log
