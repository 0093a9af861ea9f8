// The backend running on a loopback port with a fresh database and a clock the test moves,
// and the requests the tests send it.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "server.hpp"
#include "test_support.hpp"

namespace vexal::test {
using namespace ::vexal::backend;

inline const char* kPassword = "correct horse battery";

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // The false argument turns parse exceptions off, so a body that is not JSON comes back as a
  // discarded value.
  Json json() const { return Json::parse(body, nullptr, false); }
  // Returns "" for a header that is absent, just as for one that is empty.
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

struct SseEvent {
  std::string type;
  Json data;
};

// Splits a raw body exactly as the page does: blocks at "\n\n", "event: " and "data: " lines.
inline std::vector<SseEvent> parse_sse(const std::string& raw) {
  std::vector<SseEvent> out;
  size_t pos = 0;
  while (true) {
    size_t end = raw.find("\n\n", pos);
    // A block counts only once its blank line has arrived; a cut-off tail is ignored.
    if (end == std::string::npos) break;
    std::string block = raw.substr(pos, end - pos);
    pos = end + 2;
    // These are the values for a block that names no event and has no data. For example, "event:
    // a", then "data: {}" and a blank line give type a with an empty object.
    std::string type = "message", data;
    size_t lp = 0;
    while (lp <= block.size()) {
      size_t nl = block.find('\n', lp);
      std::string line = block.substr(lp, nl == std::string::npos ? std::string::npos : nl - lp);
      if (line.rfind("event: ", 0) == 0)
        type = trim_ascii(line.substr(7));
      else if (line.rfind("data: ", 0) == 0)
        data += line.substr(6);
      if (nl == std::string::npos) break;
      lp = nl + 1;
    }
    // A block without data is skipped, while broken JSON is kept as a discarded value.
    if (!data.empty()) out.push_back({type, Json::parse(data, nullptr, false)});
  }
  return out;
}

// Gives each test its own running server, reached over loopback HTTP. Accounts and tokens are
// created by calling the server object, which saves the tests a sign-in.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { server.reset(); }

  // Hook for test classes that need other settings; it runs on each start, after the defaults are
  // set and before the server is built.
  virtual void configure(Settings&) {}

  void start() {
    Settings s;
    s.listen_host = "127.0.0.1";
    // With port 0 the system chooses, so tests running side by side do not collide; the number
    // comes back from start().
    s.port = 0;
    // The path lies in the fixture's own directory, so restart() opens the same database again.
    s.db_path = home.path() + "/data/backend.db";
    s.fast_password_hash = true;
    s.offline_delay_ms = 0;
    s.offline_slow_ms = 20;
    s.log_requests = false;
    s.threads = 24;
    s.health_interval_s = 3600;
    configure(s);
    server = std::make_unique<Server>(s, clock);
    port = server->start();
  }
  void restart() {
    // Destroyed first: assigning a new server in start() would otherwise build it while the old
    // one still had the database open.
    server.reset();
    start();
  }

  // Requests leave from `source_address` (another loopback address stands for another machine).
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    if (!source_address.empty()) {
      // Runs on each new socket before it connects. The capture is by value because the client
      // outlives this call.
      c.set_socket_options([addr = source_address](int sock) {
        // Lets the address be bound again while earlier connections from it are still closing.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        // A failed bind marks the test as failed, but the connection attempt goes on.
        if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
          ADD_FAILURE() << "cannot send from " << addr;
      });
    }
    return c;
  }
  std::string source_address;

  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& token = "", httplib::Headers extra = {}) {
    auto c = client();
    httplib::Headers h = std::move(extra);
    // Added beside the caller's headers, not in place of them, as the container allows repeated
    // names.
    h.emplace("Origin", "vexal://localhost");
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    // Whatever is neither GET nor OPTIONS goes out as a JSON POST; for those two the body is
    // ignored.
    httplib::Result r = method == "GET"       ? c.Get(path, h)
                        : method == "OPTIONS" ? c.Options(path, h)
                                              : c.Post(path, h, body, "application/json");
    Reply out;
    // Status 0 tells a failed connection or timeout apart from an HTTP error answer.
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    return out;
  }

  // Gives the user the shared kPassword, so a test can also sign in with it.
  User add_user(const std::string& email, const std::string& plan = "free") {
    return server->accounts().create_user(email, "", plan, kPassword);
  }
  std::string token_for(const User& u) { return server->accounts().issue_token(u.id); }

  std::string new_session(const std::string& token,
                          const std::string& body = R"({"projectName":"p","projectPath":"/p"})") {
    auto r = request("POST", "/ide/v1/sessions", body, token);
    // A status other than 201 fails the test and prints the response, but the code continues.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["session"].value("id", "");
  }

  Reply chat(const std::string& token, const std::string& sid, const std::string& prompt, Json extra = Json::object()) {
    // Starts from extra so that a test can add fields; "messages" is set afterwards and overrides
    // any given there.
    Json body = extra;
    body["messages"] = Json::array({{{"role", "user"}, {"content", prompt}}});
    return request("POST", "/ide/v1/sessions/" + sid + "/chat", body.dump(), token, {{"Accept", "text/event-stream"}});
  }

  Json quota(const std::string& token) { return request("GET", "/ide/v1/quota", "", token).json()["quota"]; }

  // home and clock are declared before server so that they are destroyed after it.
  test::TempHome home;
  FakeClock clock;
  std::unique_ptr<Server> server;
  int port = 0;
};

}  // namespace vexal::test
