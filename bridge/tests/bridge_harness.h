/*
 * Ties the processes a test starts to the lifetime of C++ objects, whose destructors stop them and
 * remove their folders. A test builds a Bridge, sets extra_env if needed, calls start(), and then
 * talks to it over HTTP through helpers that turn each result into a Reply. The fixture structs
 * start peer servers in their constructors and wait until these are reachable. Timing is handled
 * by polling with eventually() and wait_exit(), and leftover processes are found through /proc, so
 * the harness needs Linux.
 */
#pragma once
// Runs the real vexal-mcp-bridge on a free loopback port with its own temporary home, and
// finds the real MCP servers installed under bridge/tests/servers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/free_port.h"
#include "util.h"

extern char** environ;

namespace bridge_test {

using vexal::bridge::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kToken(64, 'c');  // well-formed, and easy to search for in output

inline std::string servers_dir() { return VEXAL_BRIDGE_TEST_SERVERS; }
inline std::string everything_js() {
  return servers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string filesystem_js() {
  return servers_dir() + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}
inline std::string fake_js() { return servers_dir() + "/fake-mcp.js"; }
inline std::string hostile_js() { return servers_dir() + "/hostile-mcp.js"; }
inline std::string transport_js() { return servers_dir() + "/transport-mcp.js"; }

inline std::string node_bin() {
  for (const char* cand : {"/usr/local/bin/node", "/usr/bin/node"})
    if (::access(cand, X_OK) == 0) return cand;
  return "/usr/bin/node";
}

// Fails the test with a clear message when the npm peers are not installed.
#define REQUIRE_MCP_PEERS()                                                                                      \
  do {                                                                                                           \
    if (!std::filesystem::exists(bridge_test::everything_js()) ||                                                \
        !std::filesystem::exists(bridge_test::filesystem_js()))                                                  \
      FAIL() << "The MCP servers used as test peers are missing: run `npm ci` in " << bridge_test::servers_dir() \
             << " (scripts/setup.sh does this)";                                                                 \
  } while (0)

using vexal::test::free_port;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string and not a temporary's
    // c_str().
    std::string t = (fs::temp_directory_path() / "vexal-bridge-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as "", so callers can poll a file that does not exist yet.
// Reading to the end rather than by size also suits /proc files, which report size 0.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Replaces any earlier content. The stream closes on return, so a process started afterwards sees
// the whole text.
inline void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Spawns a program with a given environment; returns its pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Both arrays hold pointers into the caller's strings and end with a null pointer, as
  // posix_spawn requires.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask of the thread that spawns it. Starting with an empty mask
  // makes sure a SIGTERM sent by Bridge::stop() is not held back.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, a.data(), e.data());
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Waits for a child to end; -1 when it is still running at the deadline.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137. A
    // successful waitpid also reaps the child, so a pid can be waited for only once.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Processes (not zombies) whose command line contains `marker`.
inline std::vector<pid_t> pids_with(const std::string& marker) {
  std::vector<pid_t> out;
  for (auto& d : fs::directory_iterator("/proc")) {
    std::string name = d.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // The arguments in cmdline are separated by NUL bytes, so a marker is found only if it lies
    // within a single argument.
    std::string cmd = read_file(d.path() / "cmdline");
    std::string stat = read_file(d.path() / "stat");
    // The program name stands in parentheses and may itself contain ")" or spaces, so fields are
    // counted from the last one. In "12 (a) b) S 1" the state "S" is two characters after it.
    auto rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] == 'Z') continue;
    // The test process is left out, since its own command line could contain the marker.
    if (cmd.find(marker) != std::string::npos && ::getpid() != std::stoi(name)) out.push_back(std::stoi(name));
  }
  return out;
}

// Live processes of one process group.
inline std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (auto& d : fs::directory_iterator("/proc")) {
    std::string name = d.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = read_file(d.path() / "stat");
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // After the name come state, parent pid and process group: ") S 41 40" gives pgrp 40. A
    // process that ended since the directory was listed gives an empty text and was skipped above.
    if (std::sscanf(stat.c_str() + rp + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Room for a loaded machine, where a restarted node server takes seconds; a passing check returns at once.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more try after the deadline, as the condition may have come true during the last sleep.
  // The time `f` itself takes is not cut short.
  return f();
}

// What a request gave. Status 0 means that no HTTP answer came; `body` stays null when the answer
// is not JSON, while `text` keeps the raw bytes.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
  httplib::Headers headers;
  std::string header(const std::string& k) const {
    // httplib compares header names without regard to case.
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

class Bridge {
 public:
  // Home and port last as long as the object, so stop() followed by start() gives a new process on
  // the same stored files and port.
  TempDir home;
  int port = free_port();
  pid_t pid = -1;
  // Read when the process is spawned, so entries must be set before start().
  std::map<std::string, std::string> extra_env;

  std::string state_dir() const { return (home.path / ".vexal-ide").string(); }

  // The bridge's complete environment: of the test's own variables only PATH is handed on. An
  // empty token leaves the variable out altogether instead of setting it to "".
  std::vector<std::string> env(const std::string& token) const {
    std::vector<std::string> e = {
        "HOME=" + home.path.string(),
        "XDG_CONFIG_HOME=" + (home.path / "config").string(),
        "XDG_DATA_HOME=" + (home.path / "data").string(),
        "XDG_RUNTIME_DIR=" + home.path.string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "VEXAL_BRIDGE_PORT=" + std::to_string(port),
        "VEXAL_BRIDGE_HOME=" + state_dir(),
    };
    if (!token.empty()) e.push_back("VEXAL_BRIDGE_TOKEN=" + token);
    for (auto& [k, v] : extra_env) e.push_back(k + "=" + v);
    return e;
  }

  // Starts the bridge and waits until it answers.
  void start(bool standalone = true) {
    std::vector<std::string> argv = {VEXAL_BRIDGE_BIN};
    if (standalone) argv.push_back("--standalone");
    pid = spawn(argv, env(kToken));
    // A failed ASSERT leaves only start(), not the test that called it.
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return get("/tools").status == 200; }, 12000ms)) << "the bridge did not answer";
  }

  // Returns the exit status, or -1 when nothing was running or SIGTERM did not end it in time and
  // SIGKILL was needed. Resetting pid makes a second call, such as the destructor's, do nothing.
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int rc = wait_exit(pid, 15000ms);
    if (rc < 0) {
      ::kill(pid, SIGKILL);
      wait_exit(pid, 2000ms);
    }
    pid = -1;
    return rc;
  }
  ~Bridge() { stop(); }

  // Each request gets a client of its own, so threads calling at the same time share no
  // connection.
  httplib::Client client(time_t read_timeout_sec = 120) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(read_timeout_sec, 0);
    c.set_connection_timeout(2, 0);
    return c;
  }
  // Sends the token both ways; tests of the token check pass headers of their own instead.
  httplib::Headers auth() const { return {{"x-vexal-bridge-token", kToken}, {"Authorization", "Bearer " + kToken}}; }

  // A transport failure (refused, closed or timed out) leaves the default Reply with status 0.
  static Reply wrap(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    out.headers = r->headers;
    if (auto j = vexal::bridge::parse_json_limited(r->body)) out.body = *j;
    return out;
  }
  Reply get(const std::string& path) const { return wrap(client().Get(path, auth())); }
  Reply post(const std::string& path, const Json& body) const {
    return wrap(client().Post(path, auth(), vexal::bridge::to_text(body), "application/json"));
  }
  Reply patch(const std::string& path, const Json& body) const {
    return wrap(client().Patch(path, auth(), vexal::bridge::to_text(body), "application/json"));
  }
  Reply del(const std::string& path, time_t read_timeout_sec = 120) const {
    return wrap(client(read_timeout_sec).Delete(path, auth()));
  }
  // A bridge that hangs shows as status 0 once `read_timeout_sec` has passed.
  Reply call(const std::string& tool, const Json& args, time_t read_timeout_sec = 120) const {
    return wrap(
        client(read_timeout_sec)
            .Post("/call", auth(), vexal::bridge::to_text(Json{{"tool", tool}, {"args", args}}), "application/json"));
  }
  Reply add_stdio(const std::string& name, const std::vector<std::string>& args) const {
    return post("/servers", Json{{"name", name}, {"type", "stdio"}, {"command", "node"}, {"args", args}});
  }
  Reply add_http(const std::string& name, const std::string& url) const {
    return post("/servers", Json{{"name", name}, {"type", "http"}, {"url", url}});
  }
  Json server(const std::string& id) const {
    // Held in a variable because the loop walks a reference into it. If the request failed,
    // indexing the null body adds a null member, and the loop runs zero times.
    auto reply = get("/servers");
    for (const auto& s : reply.body["servers"])
      if (s["id"] == id) return s;
    // Null for an unknown id; callers tell by is_object().
    return Json();
  }
  std::vector<std::string> tool_names() const {
    std::vector<std::string> names;
    auto reply = get("/tools");
    for (const auto& t : reply.body["tools"]) names.push_back(t["name"]);
    return names;
  }
};

// A fixture script of servers/ serving HTTP on a port it picks and writes to a file.
struct HttpFixture {
  TempDir dir;
  pid_t pid = -1;
  int port = 0;
  explicit HttpFixture(const std::string& script, std::vector<std::string> args = {}) {
    fs::path port_file = dir.path / "port";
    std::vector<std::string> argv = {node_bin(), script, "--port-file", port_file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = spawn(argv, {"PATH=" + std::string(std::getenv("PATH"))});
    // The port file is the sign that the script is ready. If it never appears, the text read is
    // empty and port becomes 0, which a test can check.
    eventually([&] { return fs::exists(port_file); }, 10000ms);
    port = std::atoi(read_file(port_file).c_str());
  }
  ~HttpFixture() { kill(); }
  // Ends the script without warning. Clearing pid lets the destructor run after an explicit call;
  // the "::" below is needed because this member hides the system's kill.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    wait_exit(pid, 2000ms);
    pid = -1;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// A server-everything process over HTTP on a free port (streamableHttp or sse).
struct EverythingHttp {
  int port;
  pid_t pid = -1;
  // Passing the port of an earlier instance starts a server again under the same address.
  explicit EverythingHttp(const std::string& transport, int on_port = free_port()) : port(on_port) {
    std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH")), "PORT=" + std::to_string(port)};
    pid = spawn({node_bin(), everything_js(), transport}, env);
    eventually(
        [&] {
          httplib::Client c("127.0.0.1", port);
          c.set_connection_timeout(0, 200000);
          // Any HTTP answer counts, a 404 too: it shows that the server is listening.
          return static_cast<bool>(c.Get("/"));
        },
        10000ms);
  }
  ~EverythingHttp() {
    ::kill(pid, SIGKILL);
    wait_exit(pid, 2000ms);
  }
};

}  // namespace bridge_test
