// Floods the backend must weather with its default bounds: slow clients holding connections
// (/api/health answers within a second throughout) and oversized bodies (the program's memory
// stays within a bound and returns once they end). The figures are printed; bench/backend's
// flood bench prints them as ratios against their references.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "common/tests/free_port.h"
#include "common/tests/raw_client.h"

using namespace vexal;
using namespace vexal::backend;
using namespace vexal::test;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

namespace {

// /api/health on a fresh connection every 50 ms from each of `from`, until stopped: the longest
// answer time and the probes not answered within 2 s.
class HealthProbe {
 public:
  HealthProbe(int port, std::vector<std::string> from) {
    for (auto& address : from)
      threads_.emplace_back([this, port, address] {
        while (!stop_) {
          auto t0 = Clk::now();
          Raw c(port, address);
          c.send("GET /api/health HTTP/1.1\r\nHost: t\r\n\r\n");
          const bool ok = c.answer(2s).rfind("HTTP/1.1 200", 0) == 0;
          const double ms = std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
          {
            std::lock_guard lk(m_);
            ++probes_;
            if (!ok) ++unanswered_;
            longest_ms_ = std::max(longest_ms_, ms);
          }
          std::this_thread::sleep_until(t0 + 50ms);
        }
      });
  }
  ~HealthProbe() { finish(); }
  void finish() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int probes() const { return probes_; }
  int unanswered() const { return unanswered_; }
  double longest_ms() const { return longest_ms_; }

 private:
  std::atomic<bool> stop_{false};
  std::mutex m_;
  int probes_ = 0, unanswered_ = 0;
  double longest_ms_ = 0;
  std::vector<std::thread> threads_;
};

using SlowClientsTest = BackendTest;

// Half-sent requests held every place: 256 from one address turned every newcomer from it away,
// 4,200 from 20 addresses every newcomer at all, each for up to 30 s.
TEST_F(SlowClientsTest, HealthAnswersWithinASecondThroughout) {
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  const std::string body = "POST /ide/v1/sessions HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n{\"projectName\":";
  struct Phase {
    const char* what;
    int connections, addresses;
  } phases[] = {{"256 half-sent requests from one address", 256, 1},
                {"4,200 half-sent requests from 20 addresses", 4200, 20}};
  for (const auto& p : phases) {
    HealthProbe probe(port, {"127.0.9.1", "127.0.8.1"});  // another address, and one that floods
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < p.connections; ++i) {
      held.push_back(std::make_unique<Raw>(port, "127.0.8." + std::to_string(i % p.addresses + 1)));
      held.back()->send(i % 2 ? head : body);
    }
    std::this_thread::sleep_for(2s);
    probe.finish();
    std::cout << "[ figures  ] " << p.what << ": /api/health longest " << probe.longest_ms() << " ms, "
              << probe.unanswered() << " of " << probe.probes() << " unanswered\n";
    EXPECT_EQ(probe.unanswered(), 0) << p.what;
    EXPECT_LT(probe.longest_ms(), 1000) << p.what;
    EXPECT_GT(probe.probes(), 20) << p.what;
  }
}

// The real program in a process of its own, so its memory is its own.
class Program {
 public:
  Program() {
    const std::string db = home_.path() + "/backend.db";
    int st = 0;
    run_command("printf '%s\\n' 'flood pass phrase' | " + std::string(VEXAL_BACKEND_EXE) +
                    " user add --email flood@x.test --db " + db + " >/dev/null 2>&1",
                &st);
    token_ = trim_ascii(run_command(std::string(VEXAL_BACKEND_EXE) + " token issue --email flood@x.test --db " + db));
    port_ = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      execl(VEXAL_BACKEND_EXE, VEXAL_BACKEND_EXE, "serve", "--listen", listen.c_str(), "--db", db.c_str(),
            "--offline-delay-ms", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    httplib::Client c("127.0.0.1", port_);
    for (int i = 0; i < 500 && !c.Get("/api/health"); ++i) std::this_thread::sleep_for(20ms);
    auto r = c.Post("/ide/v1/sessions", {{"Authorization", "Bearer " + token_}}, "{}", "application/json");
    session_ = r ? Json::parse(r->body, nullptr, false)["session"].value("id", "") : "";
  }
  ~Program() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Resident MiB: "VmRSS:" now, "VmHWM:" the peak since reset_peak().
  double mib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024;
    return 0;
  }
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
  int post(const std::string& from, const std::string& path, const std::string& body) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_write_timeout(60, 0);
    c.set_socket_options([from](int sock) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &sa.sin_addr);
      if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "cannot send from " << from;
    });
    auto r = c.Post(path, {{"Authorization", "Bearer " + token_}}, body, "application/json");
    return r ? r->status : 0;
  }
  const std::string& session() const { return session_; }

 private:
  TempHome home_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_, session_;
};

// A 32 MiB tool list of empty lists built a document of 832 MiB before its size was checked, and
// eight at once took 5.8 GB and left 3 GB resident; a 32 MiB chat was held three times over.
TEST(OversizedBodies, TakeBoundedMemoryThatReturnsWhenTheyEnd) {
  std::string values = R"({"tools":[)";
  while (values.size() + 8 < (32u << 20)) values += "[],";  // within the route's 32 MiB
  values += "[]]}";
  std::string texts = R"({"messages":[)";
  for (int i = 0; i < 7; ++i) texts += R"({"role":"user","content":")" + std::string(4u << 20, 'x') + R"("},)";
  texts += R"({"role":"user","content":"hello"}]})";
  struct Case {
    const char* what;
    const std::string& body;
    const char* route;
    int at_once;
    bool one_address;
    double most_mib;  // above idle, at the peak
  } cases[] = {
      {"a tool list of empty lists", values, "context", 1, true, 96},
      {"8 tool lists of empty lists from 8 addresses", values, "context", 8, false, 400},
      {"8 tool lists of empty lists from one address", values, "context", 8, true, 160},
      {"8 chats of long texts from 8 addresses", texts, "chat", 8, false, 520},
  };
  for (const auto& c : cases) {
    Program p;
    ASSERT_FALSE(p.session().empty());
    const std::string path = "/ide/v1/sessions/" + p.session() + "/" + c.route;
    std::this_thread::sleep_for(200ms);
    const double idle = p.mib("VmRSS:");
    p.reset_peak();
    std::vector<std::thread> ts;
    std::vector<int> status(static_cast<size_t>(c.at_once));
    for (int i = 0; i < c.at_once; ++i)
      ts.emplace_back([&, i] {
        status[static_cast<size_t>(i)] =
            p.post(c.one_address ? "127.0.3.1" : "127.0.3." + std::to_string(i + 1), path, c.body);
      });
    for (auto& t : ts) t.join();
    std::this_thread::sleep_for(300ms);
    const double peak = p.mib("VmHWM:") - idle, after = p.mib("VmRSS:") - idle;
    std::string answers;
    for (int s : status) answers += " " + std::to_string(s);
    std::cout << "[ figures  ] " << c.what << ": peak +" << peak << " MiB, after +" << after << " MiB; answers"
              << answers << "\n";
    // The tool lists are refused as too large once read (413) or, past what may be held, at
    // once (503); a chat streams (200) or meets the free plan's quota (429).
    for (int s : status) EXPECT_TRUE(s == (c.route == std::string("chat") ? 200 : 413) || s == 429 || s == 503) << s;
    EXPECT_EQ(std::count(status.begin(), status.end(), c.route == std::string("chat") ? 200 : 413) > 0, true)
        << c.what << ": one at least was read";
    EXPECT_LT(peak, c.most_mib) << c.what;
    EXPECT_LT(after, 16) << c.what << ": what it took returned";
  }
}

}  // namespace
