// Whole HTTP requests to the running backend (a fixture database with one account, its token
// and one IDE session): headers and bodies of every route, sign-in included. In the input,
// @TOKEN@ and @SESSION@ stand for the fixture's token and session id. Each request goes on a
// connection of its own; a request the service does not answer within 30 s is a fault.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <httplib.h>

#include "fuzz_support.h"
#include "server.h"

using namespace vexal;
using namespace vexal::backend;

namespace {

struct Fixture {
  std::string dir, token, session;
  SystemClock clock;
  std::unique_ptr<Server> server;
  int port = 0;

  Fixture() {
    char tmpl[] = "/tmp/vexal-fuzz-backend-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    Settings s;
    s.listen_host = "127.0.0.1";
    s.port = 0;
    s.db_path = dir + "/data/backend.db";
    s.fast_password_hash = true;
    s.offline_delay_ms = 0;
    s.offline_slow_ms = 0;
    s.threads = 16;
    s.health_interval_s = 3600;
    s.dev_identity_provider = true;
    server = std::make_unique<Server>(s, clock);
    port = server->start();
    User u = server->accounts().create_user("fuzz@example.com", "", "pro", "correct horse battery").value.value();
    token = server->accounts().issue_token(u.id);
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/ide/v1/sessions", {{"Authorization", "Bearer " + token}}, R"({"projectName":"p"})",
                    "application/json");
    fuzz::expect(r && r->status == 201, "the fixture's session is made");
    session = Json::parse(r->body)["session"]["id"].get<std::string>();
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture* fixture;

std::string substituted(std::string_view in) {
  std::string out(in);
  auto replace_all = [&](std::string_view from, const std::string& to) {
    for (std::size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size())
      out.replace(at, from.size(), to);
  };
  replace_all("@TOKEN@", fixture->token);
  replace_all("@SESSION@", fixture->session);
  return out;
}

// Sends the bytes, ends the sending side, and reads until the service closes.
void exchange(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::expect(fd >= 0, "a socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(fixture->port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fuzz::expect(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "the backend takes connections");
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the service may close early on a refused request
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    fuzz::expect(left > 0, "the backend answers and closes within 30 s");
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = new Fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  exchange(substituted(fuzz::text_of(data, size)));
  // The service still serves a plain request after whatever came before.
  exchange("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return 0;
}
