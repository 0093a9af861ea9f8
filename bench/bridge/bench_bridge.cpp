// Tool-call latency: server-everything's echo called through vexal-mcp-bridge (HTTP on the
// loopback, token checks, routing, result mapping) against the same call made directly over
// stdio, in rounds that take turns. Where the bridge's share goes: a built-in read of a small
// file through the bridge (the HTTP hop with no MCP server behind it) against the same read
// in-process. The floor of any bridge is a bare one, measured whole: the bare stdio client behind
// a bare cpp-httplib server, in a process of its own as any bridge is; the goal is the call through
// the bridge within 1.1x that (the same bare bridge in this process prints beside it). The
// direct call and a bare hop measured apart and added are printed too: they fall short of the
// bare bridge by the wake-ups of three parties that each idle while the others work, which two
// parties calling back and forth do not pay as often (the server's share shows as the direct
// call made with a bare hop between calls). Prints min / median / max over the rounds of each
// round's median and ratio, and the machine's load.
//   bench-bridge [calls-per-round] [rounds] [vexal-mcp-bridge binary, this build's by default]
//                [other bridge binaries: called in every round too, taking turns with the first in slices]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/workspace.h"
#include "process.h"
#include "util.h"

using namespace vexal::bridge;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kToken(64, 'b');
// As the bridge's front keeps a connection (cpp-httplib's own default closes it after 5 requests,
// and the next is served by another thread on a new connection).
constexpr size_t kRequestsPerConnection = 1000;

struct Stats {
  double median_us, mean_us, p95_us;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], sum / static_cast<double>(v.size()), v[v.size() * 95 / 100]};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(a.sin_port);
}

std::string everything_js() {
  return std::string(VEXAL_BRIDGE_TEST_SERVERS) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// server-everything over stdio, in this process, called as bare as a client can: the request
// written and its answer line read and parsed on the calling thread. It shares no code with the
// bridge's own way to a server, so a change there moves the bridge's figure and not its reference.
class Direct {
 public:
  Direct() {
    auto started = spawn_process("node", {everything_js(), "stdio"}, child_environment({}));
    if (!started) {
      std::fprintf(stderr, "cannot start server-everything: %s\n", started.error.c_str());
      std::exit(1);
    }
    proc_ = *started;
    // Its error output is read off and dropped, so that it never fills its pipe.
    drain_ = std::thread([fd = proc_.stderr_fd] {
      char chunk[4096];
      while (::read(fd, chunk, sizeof chunk) > 0) {}
    });
    exchange(Json{{"jsonrpc", "2.0"},
                  {"id", 0},
                  {"method", "initialize"},
                  {"params",
                   {{"protocolVersion", "2025-06-18"},
                    {"capabilities", Json::object()},
                    {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
    write_line(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~Direct() {
    ::close(proc_.stdin_fd);
    kill_process_group(proc_.pid, 2000);
    ::close(proc_.stdout_fd);
    int status = 0;
    ::waitpid(proc_.pid, &status, 0);
    drain_.join();
    ::close(proc_.stderr_fd);
  }
  std::vector<double> calls(int n, const std::function<void()>& between = {}) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
      if (between) between();
      auto t0 = Clock::now();
      echo(Json{{"message", "bench"}});
      out.push_back(micros(Clock::now() - t0));
    }
    return out;
  }
  // One call of the echo tool; its result.
  Json echo(Json arguments) {
    Json answer = exchange(Json{{"jsonrpc", "2.0"},
                                {"id", ++next_id_},
                                {"method", "tools/call"},
                                {"params", {{"name", "echo"}, {"arguments", std::move(arguments)}}}});
    if (!answer.contains("result")) {
      std::fprintf(stderr, "direct call failed: %s\n", answer.dump().c_str());
      std::exit(1);
    }
    return std::move(answer["result"]);
  }

 private:
  void write_line(const Json& message) {
    std::string line = message.dump() + "\n";
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(proc_.stdin_fd, line.data() + off, line.size() - off);
      if (n <= 0) {
        std::fprintf(stderr, "cannot write to server-everything\n");
        std::exit(1);
      }
      off += static_cast<size_t>(n);
    }
  }
  // Sends a request and reads lines until its answer (skipping the server's notifications).
  Json exchange(const Json& request) {
    write_line(request);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos) {
        char chunk[65536];
        ssize_t n = ::read(proc_.stdout_fd, chunk, sizeof chunk);
        if (n <= 0) {
          std::fprintf(stderr, "server-everything closed its output\n");
          std::exit(1);
        }
        buf_.append(chunk, static_cast<size_t>(n));
      }
      auto message = parse_json_limited(std::string_view(buf_).substr(0, nl));
      buf_.erase(0, nl + 1);
      if (message && message->contains("id") && (*message)["id"] == request["id"] && !message->contains("method"))
        return std::move(*message);
    }
  }

  SpawnedProcess proc_;
  std::thread drain_;
  std::string buf_;
  int64_t next_id_ = 0;
};

// The bridge, started as the host starts it, with server-everything added; one kept-alive
// connection, as the page holds.
class Bridged {
 public:
  // The first (`nth` 0) is the one whose built-in read is timed against the same read in-process.
  Bridged(const char* bin, int nth)
      : home_(fs::temp_directory_path() /
              ("vexal-bench-bridge-" + std::to_string(::getpid()) + "-" + std::to_string(nth))) {
    fs::create_directories(home_);
    int port = free_port();
    std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=" + std::string(std::getenv("PATH")),
                                    "VEXAL_BRIDGE_TOKEN=" + kToken, "VEXAL_BRIDGE_PORT=" + std::to_string(port),
                                    "VEXAL_BRIDGE_HOME=" + (home_ / ".vexal-ide").string()};
    std::vector<char*> envp, argv = {const_cast<char*>(bin), const_cast<char*>("--standalone"), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn(&pid_, bin, nullptr, nullptr, argv.data(), envp.data());
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli_->set_keep_alive(true);
    cli_->set_tcp_nodelay(true);  // as a browser does
    cli_->set_read_timeout(60, 0);
    for (int i = 0; i < 100 && !cli_->Get("/tools", auth_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Json add = {{"name", "everything"}, {"command", "node"}, {"args", {everything_js(), "stdio"}}};
    auto added = cli_->Post("/servers", auth_, add.dump(), "application/json");
    if (!added || added->status != 201 || added->body.find("\"running\":true") == std::string::npos) {
      std::fprintf(stderr, "the bridge did not start server-everything\n");
      ::kill(pid_, SIGKILL);
      std::exit(1);
    }
    // The in-process read below runs in the bridge's environment: the folders a read is checked
    // against (the program's own, refused to the file tools) are the bridge's.
    if (nth > 0) return;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("VEXAL_BRIDGE_HOME", (home_ / ".vexal-ide").c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
    small_ = (home_ / "small.txt").string();
    std::FILE* f = std::fopen(small_.c_str(), "w");
    std::fputs("hello\n", f);
    std::fclose(f);
  }
  ~Bridged() {
    cli_.reset();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    fs::remove_all(home_);
  }
  std::vector<double> calls(int n, const Json& call) {
    std::string body = call.dump();
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      auto r = cli_->Post("/call", auth_, body, "application/json");
      auto dt = Clock::now() - t0;
      if (!r || r->status != 200) {
        std::fprintf(stderr, "bridge call failed: %s\n", r ? r->body.c_str() : "no answer");
        std::exit(1);
      }
      out.push_back(micros(dt));
    }
    return out;
  }
  std::vector<double> echo(int n) {
    return calls(n, Json{{"tool", "everything__echo"}, {"args", {{"message", "bench"}}}});
  }
  std::vector<double> builtin_read(int n) {
    return calls(n, Json{{"tool", "read_file"}, {"args", {{"path", small_}}}});
  }
  std::vector<double> inprocess_read(int n) const {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      auto r = vexal::common::workspace::read_workspace_file(small_);
      out.push_back(micros(Clock::now() - t0));
      if (!r.ok) std::exit(1);
    }
    return out;
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  std::unique_ptr<httplib::Client> cli_;
  httplib::Headers auth_ = {{"x-vexal-bridge-token", kToken}, {"Authorization", "Bearer " + kToken}};
  std::string small_;
};

// A bare cpp-httplib server in this process and a kept-alive client of it, as the bridge's front
// keeps its connections; the subclass routes "/call" before start().
// Each call's time, posting `body` to /call n times.
std::vector<double> post_calls(httplib::Client& cli, int n, const std::string& body) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = cli.Post("/call", body, "application/json");
    out.push_back(micros(Clock::now() - t0));
    if (!r || r->status != 200) std::exit(1);
  }
  return out;
}

const std::string kEchoCall = R"({"args":{"message":"bench"},"tool":"everything__echo"})";

class BareServer {
 public:
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  std::vector<double> post_calls(int n, const std::string& body) { return ::post_calls(*cli_, n, body); }
  int port() const { return port_; }

 protected:
  BareServer() {
    svr_.set_tcp_nodelay(true);
    svr_.set_keep_alive_max_count(kRequestsPerConnection);
  }
  ~BareServer() { stop(); }
  void start() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    cli_->set_keep_alive(true);
    cli_->set_tcp_nodelay(true);
  }
  // Before a subclass's members its handler uses go.
  void stop() {
    cli_.reset();
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server svr_;

 private:
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<httplib::Client> cli_;
};

// The floor of an HTTP hop: a bare cpp-httplib server in this process answering a fixed body,
// over the same kind of kept-alive connection.
class BareHop : public BareServer {
 public:
  BareHop() {
    svr_.Post("/call", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"content":[{"type":"text","text":"hello\n"}]})", "application/json");
    });
    start();
  }
  std::vector<double> calls(int n) {
    return post_calls(n, Json{{"tool", "read_file"}, {"args", {{"path", "/x"}}}}.dump());
  }
};

// The floor of any bridge, measured whole: a bare cpp-httplib server in this process whose handler
// reads the call's body, makes the call as the bare stdio client above (on the handler's thread,
// to its own server-everything) and answers its result. Between two calls the server waits as
// long as the hop takes, as it does behind the bridge, so it pays the wake-up that a direct
// caller writing its next request at once may not.
class BareBridge : public BareServer {
 public:
  BareBridge() {
    svr_.Post("/call", [this](const httplib::Request& req, httplib::Response& res) {
      auto call = parse_json_limited(req.body);
      if (!call || !call->contains("args")) {
        res.status = 400;
        return;
      }
      res.set_content(Json{{"result", direct_.echo(std::move((*call)["args"]))}}.dump(), "application/json");
    });
    start();
  }
  BareBridge(const BareBridge&) = delete;
  BareBridge& operator=(const BareBridge&) = delete;
  ~BareBridge() { stop(); }
  std::vector<double> calls(int n) { return post_calls(n, kEchoCall); }

 private:
  Direct direct_;
};

// The same bare bridge in a process of its own, as any bridge is apart from its caller (the page):
// in this one, client and server threads share a process and are woken more cheaply (on the
// same core more often). This program, started again with kServeBare, serves it.
constexpr const char* kServeBare = "--serve-bare-bridge";

class BareBridgeProcess {
 public:
  BareBridgeProcess() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(kServeBare), nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    stdin_ = to[1];
    char line[32] = {};
    ssize_t got = ::read(from[0], line, sizeof line - 1);
    ::close(from[0]);
    const int port = got > 0 ? std::atoi(line) : 0;
    if (port <= 0) {
      std::fprintf(stderr, "the bare bridge's process did not start\n");
      std::exit(1);
    }
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli_->set_keep_alive(true);
    cli_->set_tcp_nodelay(true);
  }
  ~BareBridgeProcess() {
    cli_.reset();
    ::close(stdin_);  // its end
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BareBridgeProcess(const BareBridgeProcess&) = delete;
  BareBridgeProcess& operator=(const BareBridgeProcess&) = delete;
  std::vector<double> calls(int n) { return post_calls(*cli_, n, kEchoCall); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::unique_ptr<httplib::Client> cli_;
};

// In the bare bridge's own process: serves until its standard input ends.
int serve_bare_bridge() {
  BareBridge bare;
  std::printf("%d\n", bare.port());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {}
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string spread(std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f%s", v.front(), v[v.size() / 2], v.back(), unit);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == kServeBare) return serve_bare_bridge();
  int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (!fs::exists(everything_js())) {
    std::fprintf(stderr, "server-everything is missing: run npm ci in %s\n", VEXAL_BRIDGE_TEST_SERVERS);
    return 1;
  }
  Direct direct;
  // Another build's bridge may be named, to compare two builds with the same reference, and more
  // after it, to compare builds taking turns round by round.
  Bridged bridged(argc > 3 ? argv[3] : VEXAL_BRIDGE_BIN, 0);
  std::vector<std::unique_ptr<Bridged>> others;
  for (int i = 4; i < argc; ++i) others.push_back(std::make_unique<Bridged>(argv[i], i - 3));
  BareHop bare;
  BareBridge bare_bridge;
  BareBridgeProcess bare_process;
  // Each server-everything is warmed as much before the rounds: node's compiler keeps speeding its
  // handlers up over their first few thousand calls (an echo took 240 µs of the server's at first,
  // 100 after 2,500), so a short warm-up timed the compiler's progress in the first rounds.
  constexpr int kWarmCalls = 3000;
  bare.calls(50);
  direct.calls(kWarmCalls);
  bare_bridge.calls(kWarmCalls);
  bare_process.calls(kWarmCalls);
  bridged.echo(kWarmCalls);
  bridged.builtin_read(50);
  for (auto& o : others) o->echo(kWarmCalls);
  double load_before[3] = {0, 0, 0}, load_after[3] = {0, 0, 0};
  (void)getloadavg(load_before, 3);
  std::vector<double> d, b, ratio, to_floor, hop_b, hop_i, hop, hop_ratio, floor, whole, to_whole, apart, gap, shared,
      to_shared;
  std::vector<std::vector<double>> other_b(others.size()), other_to_whole(others.size()), other_to_first(others.size());
  for (int r = 0; r < rounds; ++r) {
    double dm = median(direct.calls(n));
    // The bridges and the bare bridge take turns in slices of 25 calls, the first going first and
    // last in turn, so that a change of load or of where the scheduler puts the threads falls on
    // all of them alike.
    const size_t takers = others.size() + 3;
    std::vector<std::vector<double>> samples(takers);
    for (int done = 0, k = 0; done < n; done += 25, ++k)
      for (size_t j = 0; j < takers; ++j) {
        const size_t i = k % 2 ? takers - 1 - j : j, slice = std::min(25, n - done);
        auto got = i == 0   ? bridged.echo(slice)
                   : i == 1 ? bare_process.calls(slice)
                   : i == 2 ? bare_bridge.calls(slice)
                            : others[i - 3]->echo(slice);
        samples[i].insert(samples[i].end(), got.begin(), got.end());
      }
    double bm = median(samples[0]), wm = median(samples[1]), sm = median(samples[2]);
    shared.push_back(sm), to_shared.push_back(bm / sm);
    std::vector<double> om(others.size());
    for (size_t i = 0; i < others.size(); ++i) om[i] = median(samples[i + 3]);
    double hb = median(bridged.builtin_read(n)), hi = median(bridged.inprocess_read(n));
    d.push_back(dm), b.push_back(bm), ratio.push_back(bm / dm);
    double fl = median(bare.calls(n));
    // The same direct call, with one bare hop made before each (not timed): the server has
    // gone idle since its last answer, as behind any bridge.
    double am = median(direct.calls(n, [&] { bare.calls(1); }));
    hop_b.push_back(hb), hop_i.push_back(hi), hop.push_back(hb - hi), floor.push_back(fl);
    to_floor.push_back(bm / (dm + fl)), hop_ratio.push_back((hb - hi) / fl);
    whole.push_back(wm), to_whole.push_back(bm / wm), apart.push_back(am), gap.push_back(wm - dm - fl);
    for (size_t i = 0; i < others.size(); ++i) {
      other_b[i].push_back(om[i]), other_to_whole[i].push_back(om[i] / wm), other_to_first[i].push_back(om[i] / bm);
      std::printf("  bridge %zu: %.1f us (%.2fx the bare bridge, %.2fx the first)\n", i + 2, om[i], om[i] / wm,
                  om[i] / bm);
    }
    std::printf(
        "round %d: echo direct %.1f us (%.1f us with a hop between calls), through the bridge %.1f us (%.2fx a bare "
        "bridge's %.1f us, %.2fx the one in the caller's process, %.1f us; %.2fx direct + hop); built-in read through "
        "the bridge %.1f us, in-process %.1f us; bare HTTP hop %.1f us\n",
        r + 1, dm, am, bm, bm / wm, wm, bm / sm, sm, bm / (dm + fl), hb, hi, fl);
  }
  // As a model calls tools: one call at a time, each after the parties have gone idle (a model's
  // turn takes seconds; 20 ms is past every wait for a next request), taking turns call by call.
  constexpr int kIdleCalls = 150;
  std::vector<double> idle_bridge, idle_bare;
  for (int i = 0; i < kIdleCalls; ++i)
    for (int j = 0; j < 2; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ((i + j) % 2 ? idle_bare : idle_bridge).push_back(((i + j) % 2 ? bare_process.calls(1) : bridged.echo(1))[0]);
    }
  (void)getloadavg(load_after, 3);
  std::printf(
      "tool call (server-everything echo), %d rounds of %d calls each, medians per round, min / median / max:\n",
      rounds, n);
  std::printf("  direct over stdio:           %s\n", spread(d, " us").c_str());
  std::printf("  through the bridge (HTTP):   %s\n", spread(b, " us").c_str());
  std::printf(
      "  through a bare bridge (the direct client behind a bare cpp-httplib server, a process of its own): %s\n",
      spread(whole, " us").c_str());
  std::printf("  ratio bridge/bare bridge, the floor of any bridge: %s  (goal 1.1)\n", spread(to_whole, "").c_str());
  std::printf("  the same bare bridge in the caller's process: %s; ratio bridge/it %s\n", spread(shared, " us").c_str(),
              spread(to_shared, "").c_str());
  std::printf(
      "  one call after 20 ms idle (%d each, medians): through the bridge %.1f us, the bare bridge %.1f us, ratio "
      "%.2f\n",
      kIdleCalls, median(idle_bridge), median(idle_bare), median(idle_bridge) / median(idle_bare));
  for (size_t i = 0; i < others.size(); ++i) {
    std::printf("  bridge %zu (%s): %s, ratio to the bare bridge %s\n", i + 2, argv[4 + i],
                spread(other_b[i], " us").c_str(), spread(other_to_whole[i], "").c_str());
    std::printf("    ratio to the first bridge in the same round: %s\n", spread(other_to_first[i], "").c_str());
  }
  std::printf("  ratio bridge/(direct + bare hop), the two measured apart and added: %s\n",
              spread(to_floor, "").c_str());
  std::printf("  ratio bridge/direct:         %s\n", spread(ratio, "").c_str());
  std::printf("  the bare bridge exceeds direct + bare hop by %s: the direct call with a bare hop made between\n",
              spread(gap, " us").c_str());
  std::printf("  calls (the server idle meanwhile, as behind any bridge) takes %s against %s back to back\n",
              spread(apart, " us").c_str(), spread(d, " us").c_str());
  std::printf("  where the bridge's share goes: a built-in read through the bridge %s, the same read in-process %s,\n",
              spread(hop_b, " us").c_str(), spread(hop_i, " us").c_str());
  std::printf("  so the HTTP hop itself (front, worker, answer) costs %s\n", spread(hop, " us").c_str());
  std::printf("  against a bare cpp-httplib server's hop on a kept-alive connection: %s (ratio %s)\n",
              spread(floor, " us").c_str(), spread(hop_ratio, "").c_str());
  std::printf("  load average (1 / 5 / 15 min): %.1f / %.1f / %.1f before, %.1f / %.1f / %.1f after, on %u cores\n",
              load_before[0], load_before[1], load_before[2], load_after[0], load_after[1], load_after[2],
              std::thread::hardware_concurrency());
  return 0;
}
