// Tool-call latency: server-everything's echo called through vexal-mcp-bridge (HTTP on the
// loopback, token checks, routing, result mapping) against the same call made directly over
// stdio in the same run. Prints both and their ratio.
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
#include <string>
#include <thread>
#include <vector>

#include "mcp_session.hpp"
#include "process.hpp"
#include "transport.hpp"

using namespace vexal::bridge;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kToken(64, 'b');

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
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string everything_js() {
  return std::string(VEXAL_BRIDGE_TEST_SERVERS) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

std::vector<double> direct_calls(int warmup, int n) {
  StdioOptions o;
  o.command = "node";
  o.args = {everything_js(), "stdio"};
  o.env = child_environment({});
  o.log_name = "bench";
  McpSession s(make_stdio_transport(o));
  std::string err;
  if (!s.open([](const std::string&) {}, [] {}, err)) {
    std::fprintf(stderr, "cannot start server-everything: %s\n", err.c_str());
    std::exit(1);
  }
  auto init = s.request("initialize",
                        Json{{"protocolVersion", "2025-06-18"},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "bench"}, {"version", "1"}}}},
                        std::chrono::seconds(60));
  if (!init.ok()) std::exit(1);
  s.notify("notifications/initialized", Json());
  std::vector<double> out;
  for (int i = 0; i < warmup + n; ++i) {
    auto t0 = Clock::now();
    auto r = s.request("tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "bench"}}}},
                       std::chrono::seconds(30));
    auto dt = Clock::now() - t0;
    if (!r.ok()) {
      std::fprintf(stderr, "direct call failed: %s\n", r.text.c_str());
      std::exit(1);
    }
    if (i >= warmup) out.push_back(micros(dt));
  }
  s.close();
  return out;
}

std::vector<double> bridge_calls(int warmup, int n) {
  fs::path home = fs::temp_directory_path() / ("vexal-bench-bridge-" + std::to_string(::getpid()));
  fs::create_directories(home);
  int port = free_port();
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=" + std::string(std::getenv("PATH")),
                                  "VEXAL_BRIDGE_TOKEN=" + kToken, "VEXAL_BRIDGE_PORT=" + std::to_string(port),
                                  "VEXAL_BRIDGE_HOME=" + (home / ".vexal-ide").string()};
  std::vector<char*> envp, argv = {const_cast<char*>(VEXAL_BRIDGE_BIN), const_cast<char*>("--standalone"), nullptr};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, VEXAL_BRIDGE_BIN, nullptr, nullptr, argv.data(), envp.data());

  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // as a browser does
  cli.set_read_timeout(60, 0);
  httplib::Headers auth = {{"x-vexal-bridge-token", kToken}, {"Authorization", "Bearer " + kToken}};
  for (int i = 0; i < 100 && !cli.Get("/tools", auth); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Json add = {{"name", "everything"}, {"command", "node"}, {"args", {everything_js(), "stdio"}}};
  auto added = cli.Post("/servers", auth, add.dump(), "application/json");
  if (!added || added->status != 201 || added->body.find("\"running\":true") == std::string::npos) {
    std::fprintf(stderr, "the bridge did not start server-everything\n");
    ::kill(pid, SIGKILL);
    std::exit(1);
  }
  std::string body = Json{{"tool", "everything__echo"}, {"args", {{"message", "bench"}}}}.dump();
  std::vector<double> out;
  for (int i = 0; i < warmup + n; ++i) {
    auto t0 = Clock::now();
    auto r = cli.Post("/call", auth, body, "application/json");
    auto dt = Clock::now() - t0;
    if (!r || r->status != 200) {
      std::fprintf(stderr, "bridge call failed\n");
      std::exit(1);
    }
    if (i >= warmup) out.push_back(micros(dt));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(home);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  if (!fs::exists(everything_js())) {
    std::fprintf(stderr, "server-everything is missing: run npm ci in %s\n", VEXAL_BRIDGE_TEST_SERVERS);
    return 1;
  }
  const int warmup = 50;
  auto direct = stats(direct_calls(warmup, n));
  auto bridged = stats(bridge_calls(warmup, n));
  std::printf("tool call (server-everything echo), %d calls after %d warm-up calls each\n", n, warmup);
  std::printf("  %-26s median %8.1f us  mean %8.1f us  p95 %8.1f us\n", "direct over stdio:", direct.median_us,
              direct.mean_us, direct.p95_us);
  std::printf("  %-26s median %8.1f us  mean %8.1f us  p95 %8.1f us\n", "through the bridge (HTTP):", bridged.median_us,
              bridged.mean_us, bridged.p95_us);
  std::printf("  ratio bridge/direct: median %.2fx  mean %.2fx\n", bridged.median_us / direct.median_us,
              bridged.mean_us / direct.mean_us);
  return 0;
}
