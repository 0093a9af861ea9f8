// Benchmark of the chat-history store, with references measured in the same run:
//  1. saving a 2 MB history 200 times through write_chat_history (serialise,
//     temporary file, fsync, rename) against writing the same bytes 200 times
//     with a plain open/write/close (and, for scale, with an fsync added);
//  2. listing 200 stored conversations against reading their message files raw.
// Build and run (not part of ctest):
//   cmake -S tests/stores -B /tmp/build-stores-bench -DCMAKE_BUILD_TYPE=Release -DVEXAL_BUILD_STORES_BENCH=ON
//   cmake --build /tmp/build-stores-bench --target vexal_stores_bench -j4
//   /tmp/build-stores-bench/vexal_stores_bench [base-folder]   (default: a new folder under /var/tmp)
// From the root project the same option works; the program lands in build/bin.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json_strict.h"
#include "lib/chat_history.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexal::json::Json;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A conversation of about `bytes` of JSON: alternating user and assistant
// messages with code-like text.
Json make_history(std::size_t bytes) {
  Json list = Json::array();
  std::size_t size = 0;
  for (std::uint64_t i = 0; size < bytes; ++i) {
    std::string content = "Line " + std::to_string(i) + ": ";
    while (content.size() < 2000) content += "for (int k = 0; k < n; ++k) { total += \"\xC3\xA9\\t\" + k; }\n";
    size += content.size() + 60;
    list.push_back(Json::object({{"role", i % 2 ? "assistant" : "user"},
                                 {"content", std::move(content)},
                                 {"createdAt", 1700000000000ull + i}}));
  }
  return list;
}

void plain_write(const fs::path& p, const std::string& bytes, bool sync) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(2);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(2);
    done += static_cast<std::size_t>(n);
  }
  if (sync) ::fsync(fd);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base_arg = argc > 1 ? argv[1] : "/var/tmp";
  std::string tmpl = base_arg + "/vexal-stores-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path base = tmpl;
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  ::setenv("HOME", (base / "home").c_str(), 1);

  const int saves = 200;
  Json history = make_history(2u << 20);
  std::string bytes = *vexal::json::write_compact(history);
  std::printf("history: %zu messages, %.2f MB compact\n", history.size(), bytes.size() / 1e6);

  auto t = Clock::now();
  for (int i = 0; i < saves; ++i) {
    auto r = vexal::chat_history::write_chat_history("bench", history);
    if (!r.ok) {
      std::fprintf(stderr, "save failed: %s\n", r.error.c_str());
      return 1;
    }
  }
  double store_ms = ms_since(t);

  fs::path plain = base / "plain.json";
  t = Clock::now();
  for (int i = 0; i < saves; ++i) plain_write(plain, bytes, false);
  double plain_ms = ms_since(t);
  t = Clock::now();
  for (int i = 0; i < saves; ++i) plain_write(plain, bytes, true);
  double plain_sync_ms = ms_since(t);

  std::printf("save x%d: store %.1f ms (%.2f ms each), plain write %.1f ms, plain write+fsync %.1f ms\n", saves,
              store_ms, store_ms / saves, plain_ms, plain_sync_ms);
  std::printf("ratio store/plain write: %.2f   store/plain write+fsync: %.2f\n", store_ms / plain_ms,
              store_ms / plain_sync_ms);

  // 200 stored conversations of modest size, each with a title and a project.
  const int conversations = 200;
  Json small = make_history(20000);
  for (int i = 0; i < conversations; ++i) {
    std::string id = "session-" + std::to_string(i);
    vexal::chat_history::write_chat_history(id, small);
    vexal::chat_history::set_chat_title(id, "Conversation " + std::to_string(i));
    vexal::chat_history::set_chat_project(id, "project", std::string("/work/project"));
  }
  const int rounds = 20;
  t = Clock::now();
  std::size_t listed = 0;
  for (int r = 0; r < rounds; ++r) {
    auto list = vexal::chat_history::list_chat_sessions();
    if (!list.ok) return 1;
    listed = Json::parse(list.json).size();
  }
  double list_ms = ms_since(t) / rounds;
  fs::path dir = base / "data" / "vexal-ide" / "chat-history";
  t = Clock::now();
  std::size_t raw_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) raw_bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
  }
  double raw_ms = ms_since(t) / rounds;
  std::printf("list %zu conversations: %.2f ms per list, raw read of the same files %.2f ms, ratio %.2f\n", listed,
              list_ms, raw_ms, list_ms / raw_ms);

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
