// The connection front of the backend and the bridge, driven over raw sockets: what idle,
// slow and ill-framed clients cost, lanes that keep long answers from queueing short ones,
// and connections that close when their bytes cannot be trusted.
#include "common/http_server.h"

#include "common/tests/raw_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vexal::test::Raw;

namespace {

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// A gate the slow route waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lk(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

class FrontTest : public ::testing::Test {
 protected:
  void start(vexal::http::ServerOptions o) {
    o.lanes = {{"quick", 1}, {"slow", slow_threads}};
    o.lane_of = [](std::string_view, std::string_view path) -> std::size_t { return path == "/slow" ? 1 : 0; };
    server = std::make_unique<vexal::http::Server>(std::move(o));
    server->Get("/ping",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    server->Post("/echo",
                 [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    server->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate.pass();
      res.set_content("late", "text/plain");
    });
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    listener = std::thread([this] { server->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    gate.release();
    if (server) server->stop();
    if (listener.joinable()) listener.join();
  }

  // The answer to GET /ping on a fresh connection, within the limit.
  bool ping(std::chrono::milliseconds limit = 10s) {
    Raw c(port);
    c.send(get("/ping"));
    return c.answer(limit).find("pong") != std::string::npos;
  }

  std::size_t slow_threads = 1;
  Gate gate;
  std::unique_ptr<vexal::http::Server> server;
  std::thread listener;
  int port = 0;
};

// Before, each of these held a worker until its time limit ran out (15–30 s), so a handful
// starved every short request.
TEST_F(FrontTest, IdleAndSlowClientsHoldNoWorker) {
  vexal::http::ServerOptions o;
  o.idle_timeout = 60s;
  o.request_timeout = 60s;
  start(o);
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<Raw>(port));  // connected, silent
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Raw>(port));
    clients.back()->send("GET /ping HTTP/1.1\r\nHost: t\r\nX-Slow: ");  // a head that never ends
  }
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Raw>(port));
    clients.back()->send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nonly part");
  }
  EXPECT_TRUE(ping(5s)) << "a short request waited behind idle or slow clients";
}

TEST_F(FrontTest, LongAnswersNeverQueueShortOnes) {
  start({});
  Raw a(port), b(port);
  a.send(get("/slow"));
  ASSERT_TRUE(gate.wait_for_waiting(1));
  b.send(get("/slow"));  // queues in its own lane
  EXPECT_TRUE(ping(5s));
  gate.release();
  EXPECT_NE(a.answer().find("late"), std::string::npos);
  EXPECT_NE(b.answer().find("late"), std::string::npos);
}

TEST_F(FrontTest, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  start({});
  Raw c(port);
  c.send(get("/ping") + "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + get("/ping"));
  EXPECT_NE(c.answer().find("pong"), std::string::npos);
  EXPECT_NE(c.answer().find("hello"), std::string::npos);
  EXPECT_NE(c.answer().find("pong"), std::string::npos);
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // the body comes in a later packet
  c.send("later");
  EXPECT_NE(c.answer().find("later"), std::string::npos);
}

// Bytes after a request whose framing is in doubt or whose body went unread are never taken
// for a next request (which would smuggle one past whatever checked the first).
TEST_F(FrontTest, UntrustedFramingClosesTheConnection) {
  start({});
  const std::string hidden = get("/ping");
  struct Case {
    const char* what;
    std::string bytes;
    const char* status;
  } cases[] = {
      {"a GET with a body httplib does not read",
       "GET /ping HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
       "HTTP/1.1 200"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nContent-Length: 30\r\n\r\n" + hidden,
       "HTTP/1.1 400"},
      {"a length beside a transfer coding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       "HTTP/1.1 400"},
      {"a head past its limit", "GET /ping HTTP/1.1\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
      // Some readers cut a value at a NUL or a lone CR and others do not.
      {"a NUL in a header value",
       "GET /ping HTTP/1.1\r\nHost: t\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n" + hidden, "HTTP/1.1 400"},
      {"a lone CR in a header value", "GET /ping HTTP/1.1\r\nHost: t\r\nX-A: a\rContent-Length: 9\r\n\r\n" + hidden,
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    Raw r(port);
    r.send(c.bytes);
    std::string first = r.answer();
    EXPECT_EQ(first.rfind(c.status, 0), 0u) << c.what << ": " << first.substr(0, 80);
    EXPECT_EQ(r.answer(1s), "") << c.what << ": a second answer came";
    EXPECT_TRUE(r.closed_within()) << c.what;
  }
}

TEST_F(FrontTest, TimeLimitsCloseIdleAndStalledConnections) {
  vexal::http::ServerOptions o;
  o.idle_timeout = 300ms;
  o.request_timeout = 300ms;
  start(o);
  Raw idle(port), stalled_head(port), stalled_body(port), kept(port);
  stalled_head.send("GET /ping HTTP/1.1\r\n");
  stalled_body.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  kept.send(get("/ping"));
  EXPECT_NE(kept.answer().find("pong"), std::string::npos);
  EXPECT_TRUE(idle.closed_within());
  EXPECT_TRUE(stalled_head.closed_within());
  EXPECT_TRUE(stalled_body.closed_within());
  EXPECT_TRUE(kept.closed_within()) << "idle after its answer";
}

TEST_F(FrontTest, AtTheCapAnIdleConnectionMakesRoomAndABusyOneDoesNot) {
  slow_threads = 4;
  vexal::http::ServerOptions o;
  o.max_connections_per_address = 4;
  o.idle_timeout = 60s;
  start(o);
  {
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 4; ++i) {
      idle.push_back(std::make_unique<Raw>(port));
      idle.back()->send(get("/ping"));
      ASSERT_NE(idle.back()->answer().find("pong"), std::string::npos);
    }
    EXPECT_TRUE(ping()) << "the newcomer is served";
    EXPECT_TRUE(idle.front()->closed_within()) << "the longest idle made room";
  }
  for (int i = 0; i < 100 && server->connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  std::vector<std::unique_ptr<Raw>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Raw>(port));
    busy.back()->send(get("/slow"));
  }
  ASSERT_TRUE(gate.wait_for_waiting(4));
  Raw late(port);
  late.send(get("/ping"));
  EXPECT_EQ(late.answer(2s), "");
  EXPECT_TRUE(late.closed_within()) << "turned away while every connection is busy";
  gate.release();
  for (auto& b : busy) EXPECT_NE(b->answer().find("late"), std::string::npos);
}

TEST_F(FrontTest, StopEndsConnectionsAndWorkersPromptly) {
  start({});
  Raw idle(port), waiting(port);
  waiting.send(get("/slow"));
  ASSERT_TRUE(gate.wait_for_waiting(1));
  std::thread opener([this] {
    std::this_thread::sleep_for(200ms);
    gate.release();
  });
  server->stop();
  listener.join();
  opener.join();
  EXPECT_TRUE(idle.closed_within(1s));
  EXPECT_EQ(server->connection_count(), 0u);
}

}  // namespace

// httplib listens with a backlog of 5: a burst of connections past it (32 calls of the page
// at once, say) waited for the kernel's retry a second or more later. Here nothing accepts,
// so only the backlog decides how many connections complete.
TEST(FrontBacklog, ABurstOfConnectionsCompletesWithoutAccepting) {
  vexal::http::Server server({});
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  constexpr int kBurst = 64;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking: the connection completes later, or the connect fails now.
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    fds.push_back(fd);
  }
  int connected = 0;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    connected = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++connected;
    }
    if (connected == kBurst) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(connected, kBurst);
  for (int fd : fds) ::close(fd);
  server.stop();
}
