// Benchmark of the chat-history store, with references measured in the same run:
//  1. saving a 2.25 MB history from the text the page sends (the call's
//     arguments checked and stored in one pass, temporary file, fsync, rename)
//     against the floor: the same bytes through a temporary file, write, fsync
//     and rename; beside it the general path (parse, then write the value);
//  2. listing 200 stored conversations, once after every file changed and
//     once again unchanged, against reading their message files raw.
// Rounds of each take turns, so all meet the same load; min / median / max.
// Build and run (not part of ctest):
//   cmake -S tests/stores -B /tmp/build-stores-bench -DCMAKE_BUILD_TYPE=Release -DVEXAL_BUILD_STORES_BENCH=ON
//   cmake --build /tmp/build-stores-bench --target vexal_stores_bench -j4
//   /tmp/build-stores-bench/vexal_stores_bench [base-folder]   (default: a new folder under /var/tmp)
// From the root project the same option works; the program lands in build/bin.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json_strict.h"
#include "lib/chat_history.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexal::common::json::Json;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The process's CPU time in ms: what a save costs apart from waiting for the disk.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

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

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return {xs.front(), xs[xs.size() / 2], xs.back()};
}
void print(const char* what, const Stats& s, const char* unit) {
  std::printf("  %-58s %8.2f / %8.2f / %8.2f %s\n", what, s.min, s.median, s.max, unit);
}
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a[i] / b[i]);
  return out;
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

  const int rounds = 9;
  // VEXAL_BENCH_ONLY=list: the list alone, for a profiler.
  const char* only = std::getenv("VEXAL_BENCH_ONLY");
  const int saves = only && std::string(only) == "list" ? 0 : 20;
  Json history = make_history(2250000);
  std::string bytes = *vexal::common::json::write_compact(history);
  // What the page sends: its own key order, as JSON.stringify writes it.
  std::string call = "{\"sessionId\":\"bench\",\"messages\":[";
  for (std::size_t i = 0; i < history.size(); ++i) {
    const Json& m = history[i];
    if (i) call += ',';
    call += "{\"role\":" + m["role"].dump() + ",\"content\":" + m["content"].dump() +
            ",\"createdAt\":" + m["createdAt"].dump() + "}";
  }
  call += "]}";
  std::printf("history: %zu messages, %.2f MB stored, %.2f MB as sent\n", history.size(), bytes.size() / 1e6,
              call.size() / 1e6);

  fs::path floor_file = base / "floor.json", floor_tmp = base / ".floor.json.tmp";
  std::vector<double> from_text, general, floor, from_text_cpu, general_cpu, floor_cpu;
  // One save of each kind in turn, `saves` times a round, so the disk's moods fall on all three.
  for (int r = 0; saves > 0 && r < rounds; ++r) {
    double wall[3] = {0, 0, 0}, cpu[3] = {0, 0, 0};
    for (int i = 0; i < saves; ++i) {
      auto t = Clock::now();
      double c = cpu_ms();
      auto stored = vexal::ide::chat_history::write_chat_history_call(call);
      if (!stored || !stored->ok) {
        std::fprintf(stderr, "save failed\n");
        return 1;
      }
      wall[0] += ms_since(t), cpu[0] += cpu_ms() - c;
      t = Clock::now(), c = cpu_ms();
      auto parsed = vexal::common::json::parse_strict(call);
      if (!vexal::ide::chat_history::write_chat_history("bench", (*parsed)["messages"]).ok) return 1;
      wall[1] += ms_since(t), cpu[1] += cpu_ms() - c;
      t = Clock::now(), c = cpu_ms();
      plain_write(floor_tmp, bytes, true);
      fs::rename(floor_tmp, floor_file);
      wall[2] += ms_since(t), cpu[2] += cpu_ms() - c;
    }
    from_text.push_back(wall[0] / saves), general.push_back(wall[1] / saves), floor.push_back(wall[2] / saves);
    from_text_cpu.push_back(cpu[0] / saves), general_cpu.push_back(cpu[1] / saves), floor_cpu.push_back(cpu[2] / saves);
  }
  if (saves > 0) {
    std::printf("history save, per save (min / median / max over %d rounds of %d):\n", rounds, saves);
    print("from the page's text (one pass, temp file, fsync, rename)", stats(from_text), "ms");
    print("general path (parse, write the value)", stats(general), "ms");
    print("floor: temp file + write + fsync + rename of the bytes", stats(floor), "ms");
    print("ratio save / floor", stats(ratios(from_text, floor)), "");
    print("ratio general path / floor", stats(ratios(general, floor)), "");
    print("CPU: from the page's text", stats(from_text_cpu), "ms");
    print("CPU: general path", stats(general_cpu), "ms");
    print("CPU: floor", stats(floor_cpu), "ms");
    print("CPU ratio save / floor", stats(ratios(from_text_cpu, floor_cpu)), "");
  }
  vexal::ide::chat_history::clear_chat_history("bench");

  // 200 stored conversations of modest size, each with a title and a project.
  const int conversations = 200;
  Json small = make_history(20000);
  for (int i = 0; i < conversations; ++i) {
    std::string id = "session-" + std::to_string(i);
    vexal::ide::chat_history::write_chat_history(id, small);
    vexal::ide::chat_history::set_chat_title(id, "Conversation " + std::to_string(i));
    vexal::ide::chat_history::set_chat_project(id, "project", std::string("/work/project"));
  }
  fs::path dir = base / "data" / "vexal-ide" / "chat-history";
  auto list = [&] {
    auto t = Clock::now();
    auto r = vexal::ide::chat_history::list_chat_sessions();
    if (!r.ok || Json::parse(r.json).size() != conversations) std::exit(1);
    return ms_since(t);
  };
  std::vector<double> cold, warm, raw;
  for (int r = 0; r < rounds * 2; ++r) {
    // Every message file changes its time: the list reads them all again.
    for (int i = 0; i < conversations; ++i) {
      fs::path f = dir / ("session-" + std::to_string(i) + ".json");
      fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(1));
    }
    cold.push_back(list());
    warm.push_back(list());
    auto t = Clock::now();
    std::size_t raw_bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) raw_bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
    raw.push_back(ms_since(t));
  }
  std::printf("list %d conversations, ms per list (min / median / max over %d rounds):\n", conversations, rounds * 2);
  print("every file changed since the last list", stats(cold), "ms");
  print("nothing changed", stats(warm), "ms");
  print("reference: reading the message files raw", stats(raw), "ms");
  print("ratio list (files changed) / raw read", stats(ratios(cold, raw)), "");
  print("ratio list (unchanged) / raw read", stats(ratios(warm, raw)), "");

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
