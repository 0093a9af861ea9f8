// What floods cost the backend, measured on the real program in a process of its own (so its
// memory is its own), each figure against a reference taken in the same run:
//
// - Memory: 32 MiB JSON bodies of one signed-in free account, 1 at once and 8 at once (from one
//   address, and from 8), shaped as many small values (a tool list of empty lists, to the
//   session's context) and as long texts (a chat). The figure is the backend's peak resident
//   memory above its idle size, against the bytes sent at once; and what stays resident after.
// - Slow clients: /api/health on a new connection every 100 ms, from another address and from
//   the flooding one, at rest (the reference) and while 256 half-sent requests come from one
//   address, then 4,200 from 20 addresses. The figures are the median and longest answer time
//   against the resting median, and the probes not answered within 2 s.
//
//   vexal_backend_flood_bench [--backend PATH] [--runs N] [-- serve flags...]
//
// --backend runs another build (the figures of a former one, say); flags after "--" go to
// `vexal-backend serve`. Runs in a network namespace of its own: it binds 127.0.x.y addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/raw_client.h"

using Clk = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vexal::test::Raw;

namespace {

std::string backend_path = VEXAL_BACKEND_EXE;
std::vector<std::string> serve_flags;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(a.sin_port);
}

httplib::Client client(int port, const std::string& from) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);
  c.set_write_timeout(120, 0);
  c.set_socket_options([from](int sock) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &sa.sin_addr);
    (void)::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  });
  return c;
}

// The backend in a process of its own, with one free account and an IDE session.
struct Backend {
  pid_t pid = -1;
  int port = 0;
  std::string dir, token, session;

  Backend() {
    char tmpl[] = "/tmp/vexal-flood-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string db = dir + "/backend.db";
    run("printf '%s\\n' 'bench pass phrase' | " + backend_path +
        " user add --email bench@example.test --plan free --db " + db + " >/dev/null 2>&1");
    token = run(backend_path + " token issue --email bench@example.test --db " + db);
    port = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    pid = fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<std::string> args{backend_path, "serve", "--listen", listen, "--db", db, "--offline-delay-ms", "0"};
      args.insert(args.end(), serve_flags.begin(), serve_flags.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    httplib::Client c("127.0.0.1", port);
    for (int i = 0; i < 500; ++i) {
      if (auto r = c.Get("/api/health"); r && r->status == 200) break;
      std::this_thread::sleep_for(20ms);
    }
    auto r = c.Post("/ide/v1/sessions", {{"Authorization", "Bearer " + token}}, R"({"projectName":"bench"})",
                    "application/json");
    if (!r || r->status != 201) {
      std::fprintf(stderr, "the backend did not start or make a session\n");
      std::exit(1);
    }
    const std::string key = "\"id\":\"";
    session = r->body.substr(r->body.find(key) + key.size(), 26);
  }
  ~Backend() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }

  // Resident memory in MiB ("VmRSS", or "VmHWM": the peak since the last reset_peak()).
  double mib(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
    return 0;
  }
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
};

struct Flood {
  const char* what;
  std::string path, body;
};

std::string values_body(size_t bytes) {
  std::string b = R"({"tools":[)";
  b.reserve(bytes + 16);
  while (b.size() + 5 < bytes) b += "[],";
  b += "[]]}";
  return b;
}

std::string texts_body(size_t bytes) {
  const size_t each = 4u << 20;
  std::string b = R"({"messages":[)";
  b.reserve(bytes + 64);
  while (b.size() + each + 64 < bytes) {
    b += R"({"role":"user","content":")" + std::string(each, 'x') + R"("},)";
  }
  b += R"({"role":"user","content":"hello"}]})";
  return b;
}

struct MemoryFigure {
  double peak_over_idle = 0, after_over_idle = 0, sent_mib = 0;
  std::map<int, int> answers;
};

MemoryFigure memory_run(const Flood& f, int at_once, bool one_address) {
  Backend b;
  // Warm: one small request of each kind, so the idle size holds what any request needs.
  for (int i = 0; i < 2; ++i) client(b.port, "127.0.0.1").Get("/api/health");
  std::this_thread::sleep_for(200ms);
  const double idle = b.mib("VmRSS:");
  b.reset_peak();
  MemoryFigure out;
  std::vector<int> status(static_cast<size_t>(at_once));
  std::vector<std::thread> ts;
  const std::string path = f.path == "chat"      ? "/ide/v1/sessions/" + b.session + "/chat"
                           : f.path == "context" ? "/ide/v1/sessions/" + b.session + "/context"
                                                 : f.path;
  for (int i = 0; i < at_once; ++i)
    ts.emplace_back([&, i] {
      auto c = client(b.port, one_address ? "127.0.3.1" : "127.0.3." + std::to_string(i + 1));
      auto r = c.Post(path, {{"Authorization", "Bearer " + b.token}}, f.body, "application/json");
      status[static_cast<size_t>(i)] = r ? r->status : 0;
    });
  for (auto& t : ts) t.join();
  std::this_thread::sleep_for(300ms);
  out.peak_over_idle = b.mib("VmHWM:") - idle;
  out.after_over_idle = b.mib("VmRSS:") - idle;
  out.sent_mib = static_cast<double>(f.body.size()) * at_once / (1 << 20);
  for (int s : status) ++out.answers[s];
  return out;
}

// Answer times of /api/health on a fresh connection from `from`, every 100 ms for `span`;
// an unanswered probe (2 s) counts as nothing answered.
struct Probes {
  std::vector<double> ms;
  int unanswered = 0;
};

Probes probe(int port, const std::string& from, std::chrono::milliseconds span) {
  Probes p;
  for (auto end = Clk::now() + span; Clk::now() < end;) {
    auto t0 = Clk::now();
    Raw c(port, from);
    c.send("GET /api/health HTTP/1.1\r\nHost: bench\r\n\r\n");
    std::string a = c.answer(2s);
    if (a.rfind("HTTP/1.1 200", 0) == 0)
      p.ms.push_back(std::chrono::duration<double, std::milli>(Clk::now() - t0).count());
    else
      ++p.unanswered;
    std::this_thread::sleep_until(t0 + 100ms);
  }
  std::sort(p.ms.begin(), p.ms.end());
  return p;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string spread(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  char buf[128];
  std::string out;
  for (double x : {s.front(), median(s), s.back()}) {
    std::snprintf(buf, sizeof buf, fmt, x);
    out += (out.empty() ? "" : " / ") + std::string(buf);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--backend" && i + 1 < argc) {
      backend_path = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--") {
      serve_flags.assign(argv + i + 1, argv + argc);
      break;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("backend: %s\n", backend_path.c_str());

  const size_t kBody = 32u << 20;
  const Flood floods[] = {{"a tool list of 32 MiB of empty lists", "context", values_body(kBody)},
                          {"a chat of 32 MiB of long messages", "chat", texts_body(kBody)}};
  std::printf("\nmemory: peak resident above idle / bytes sent at once (min / median / max of %d runs)\n", runs);
  for (const auto& f : floods)
    for (auto [at_once, one] : std::vector<std::pair<int, bool>>{{1, true}, {8, true}, {8, false}}) {
      std::vector<double> ratio, peak, after;
      std::map<int, int> answers;
      for (int r = 0; r < runs; ++r) {
        MemoryFigure m = memory_run(f, at_once, one);
        ratio.push_back(m.peak_over_idle / m.sent_mib);
        peak.push_back(m.peak_over_idle);
        after.push_back(m.after_over_idle);
        for (auto [s, n] : m.answers) answers[s] += n;
      }
      std::string statuses;
      for (auto [s, n] : answers) statuses += " " + std::to_string(s) + "x" + std::to_string(n);
      std::printf("  %s, %d at once%s: %sx  (peak +%s MiB, after +%s MiB; answers%s)\n", f.what, at_once,
                  at_once > 1 ? (one ? " from one address" : " from 8 addresses") : "", spread(ratio, "%.2f").c_str(),
                  spread(peak, "%.0f").c_str(), spread(after, "%.0f").c_str(), statuses.c_str());
    }

  std::printf("\nslow clients: /api/health on a new connection, median and longest against the resting median\n");
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: bench\r\nX-Slow: ";
  for (int r = 0; r < runs; ++r) {
    Backend b;
    Probes rest = probe(b.port, "127.0.9.1", 2s);
    const double ref = std::max(median(rest.ms), 0.01);
    std::printf("  run %d, at rest: median %.2f ms, longest %.2f ms\n", r + 1, ref,
                rest.ms.empty() ? 0 : rest.ms.back());
    auto report = [&](const char* what, const Probes& p) {
      std::printf("    %-34s median %6.2f ms (%5.1fx), longest %7.2f ms (%6.1fx), unanswered %d of %zu\n", what,
                  median(p.ms), median(p.ms) / ref, p.ms.empty() ? 0 : p.ms.back(),
                  (p.ms.empty() ? 0 : p.ms.back()) / ref, p.unanswered,
                  p.ms.size() + static_cast<size_t>(p.unanswered));
    };
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 256; ++i) {
      held.push_back(std::make_unique<Raw>(b.port, "127.0.7.1"));
      held.back()->send(head);
    }
    std::printf("  256 half-sent requests from one address (%s connections open)\n",
                run("ss -Htn state established '( sport = :" + std::to_string(b.port) + " )' | wc -l").c_str());
    report("another address:", probe(b.port, "127.0.9.2", 3s));
    report("the flooding address:", probe(b.port, "127.0.7.1", 3s));
    held.clear();
    for (int i = 0; i < 4200; ++i) {
      held.push_back(std::make_unique<Raw>(b.port, "127.0.8." + std::to_string(i % 20 + 1)));
      held.back()->send(head);
    }
    std::printf("  4,200 half-sent requests from 20 addresses (%s connections open)\n",
                run("ss -Htn state established '( sport = :" + std::to_string(b.port) + " )' | wc -l").c_str());
    report("another address:", probe(b.port, "127.0.9.3", 3s));
    report("a flooding address:", probe(b.port, "127.0.8.1", 3s));
  }
  return 0;
}
