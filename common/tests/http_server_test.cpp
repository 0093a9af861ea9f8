// The connection front of the backend and the bridge, driven over raw sockets: what idle,
// slow and ill-framed clients cost, lanes that keep long answers from queueing short ones,
// connections that close when their bytes cannot be trusted, what one address and all together
// may hold, and requests forwarded by a trusted proxy.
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
  void start(vexal::common::http::ServerOptions o) {
    o.lanes = {{"quick", 1}, {"slow", slow_threads}};
    o.lane_of = [](std::string_view, std::string_view path) -> std::size_t { return path == "/slow" ? 1 : 0; };
    server = std::make_unique<vexal::common::http::Server>(std::move(o));
    server->Get("/ping",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    server->Post("/echo",
                 [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    server->Get("/who", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr, "text/plain");
    });
    // Two pieces, then a pause until the gate opens, then another: in chunks, or as the bytes
    // of a body that ends with the connection.
    auto pieces = [this](std::size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      sink.write("second", 6);
      gate.pass();
      sink.write("third", 5);
      sink.done();
      return true;
    };
    server->Get("/pieces/chunked", [pieces](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", pieces);
    });
    server->Get("/pieces/raw", [pieces](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider("text/plain", pieces);
    });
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
  bool ping(std::chrono::milliseconds limit = 10s, const std::string& from = "") {
    Raw c(port, from);
    c.send(get("/ping"));
    return c.answer(limit).find("pong") != std::string::npos;
  }

  // Waits until the server holds `n` connections.
  bool holds(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (server->connection_count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Connections from `from` that send `bytes` and no more.
  std::vector<std::unique_ptr<Raw>> half_sent(int n, const std::string& from, const std::string& bytes) {
    std::vector<std::unique_ptr<Raw>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_unique<Raw>(port, from));
      out.back()->send(bytes);
    }
    return out;
  }

  // The body of the answer to `request` sent from `from`.
  std::string body_of(const std::string& request, const std::string& from = "") {
    Raw c(port, from);
    c.send(request);
    std::string a = c.answer();
    return a.substr(a.find("\r\n\r\n") == std::string::npos ? a.size() : a.find("\r\n\r\n") + 4);
  }

  std::size_t slow_threads = 1;
  Gate gate;
  std::unique_ptr<vexal::common::http::Server> server;
  std::thread listener;
  int port = 0;
};

// Before, each of these held a worker until its time limit ran out (15–30 s), so a handful
// starved every short request.
TEST_F(FrontTest, IdleAndSlowClientsHoldNoWorker) {
  vexal::common::http::ServerOptions o;
  o.idle_timeout = 60s;
  o.request_timeout = 60s;
  start(o);
  const std::string stalls[] = {
      "",                                                                         // connected, silent
      "GET /ping HTTP/1.1\r\nHost: t\r\nX-Slow: ",                                // a head that never ends
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nonly part",  // a body that never ends
  };
  std::vector<std::unique_ptr<Raw>> clients;
  // On fresh connections, and as the next request of kept-alive ones (which the worker that
  // answered waits for a moment itself).
  for (bool kept_alive : {false, true})
    for (const auto& bytes : stalls)
      for (int i = 0; i < 16; ++i) {
        auto c = std::make_unique<Raw>(port);
        if (kept_alive) {
          c->send(get("/ping"));
          ASSERT_NE(c->answer().find("pong"), std::string::npos);
        }
        if (!bytes.empty()) c->send(bytes);
        clients.push_back(std::move(c));
      }
  EXPECT_TRUE(ping(5s)) << "a short request waited behind idle or slow clients";
}

TEST_F(FrontTest, LongAnswersNeverQueueShortOnes) {
  start({});
  Raw a(port), b(port);
  a.send(get("/ping"));  // a's next request comes to the worker that answered, of the other lane
  ASSERT_NE(a.answer().find("pong"), std::string::npos);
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
  // The next request in pieces (clients send a body in a segment of its own): at once, within the
  // window in which the worker that answered waits for it, and later, when the watcher takes it.
  for (auto pause : {0us, 300us, 50000us}) {
    for (const char* piece : {"POST /echo HTTP/1.1\r\nHost: t\r\n", "Content-Length: 10\r\n\r\n", "split"}) {
      c.send(piece);
      std::this_thread::sleep_for(pause);
    }
    c.send("piece");
    const std::string a = c.answer();
    EXPECT_NE(a.find("\r\n\r\nsplitpiece"), std::string::npos) << pause.count() << " us apart: " << a;
  }
  EXPECT_EQ(c.answer(200ms), "") << "an answer more than the requests";
}

// A streamed answer's piece reaches the client while the stream waits for its next one (the
// head of an answer is held to go out with its first piece, never a piece).
TEST_F(FrontTest, AStreamedPieceGoesOutBeforeThePause) {
  start({});
  for (const char* path : {"/pieces/chunked", "/pieces/raw"}) {
    for (bool kept_alive : {false, true}) {
      const std::string what = std::string(path) + (kept_alive ? ", after an answer" : "");
      Raw c(port);
      if (kept_alive) {
        c.send(get("/ping"));
        ASSERT_NE(c.answer().find("pong"), std::string::npos) << what;
      }
      c.send(get(path));
      EXPECT_NE(c.head(5s).find("HTTP/1.1 200"), std::string::npos) << what;
      EXPECT_TRUE(c.received_within("second", 5s)) << what << ": the piece waited for the next one";
      gate.release();
      EXPECT_TRUE(c.received_within("third", 5s)) << what;
      std::lock_guard lk(gate.m);
      gate.open = false;
      gate.waiting = 0;
    }
  }
}

// Bytes after a request whose framing is in doubt or whose body went unread are never taken
// for a next request (which would smuggle one past whatever checked the first). Each case is
// sent on a fresh connection, and as the next request of a kept-alive one right after an answer
// (which the worker that answered reads itself).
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
  for (bool kept_alive : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (kept_alive ? ", after an answer" : "");
      Raw r(port);
      if (kept_alive) {
        r.send(get("/ping"));
        ASSERT_NE(r.answer().find("pong"), std::string::npos) << what;
      }
      r.send(c.bytes);
      std::string first = r.answer();
      EXPECT_EQ(first.rfind(c.status, 0), 0u) << what << ": " << first.substr(0, 80);
      EXPECT_EQ(r.answer(1s), "") << what << ": a second answer came";
      EXPECT_TRUE(r.closed_within()) << what;
    }
  }
}

TEST_F(FrontTest, TimeLimitsCloseIdleAndStalledConnections) {
  vexal::common::http::ServerOptions o;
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
  vexal::common::http::ServerOptions o;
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
  EXPECT_EQ(late.answer(2s).substr(0, 12), "HTTP/1.1 503") << "turned away while every connection is busy";
  EXPECT_TRUE(late.closed_within());
  gate.release();
  for (auto& b : busy) EXPECT_NE(b->answer().find("late"), std::string::npos);
}

// Half-sent requests from one address, or from a few, held every place: every newcomer was
// turned away until they timed out (30 s). Now the longest-waiting half-sent connection of the
// address that holds the most makes room.
TEST_F(FrontTest, HalfSentRequestsMakeRoomForNewcomers) {
  vexal::common::http::ServerOptions o;
  o.max_connections_per_address = 4;
  o.max_connections = 10;
  o.idle_timeout = 60s;
  o.request_timeout = 60s;
  start(o);
  const std::string slow_head = "GET /ping HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  auto own = half_sent(4, "127.0.0.2", slow_head);
  ASSERT_TRUE(holds(4));
  EXPECT_TRUE(ping(2s, "127.0.0.2")) << "a newcomer of the address that holds its share";
  EXPECT_TRUE(own[0]->closed_within()) << "its longest-waiting half-sent request made room";
  EXPECT_FALSE(own[1]->closed_within(200ms));
  own.clear();
  ASSERT_TRUE(holds(0));

  auto heavy = half_sent(4, "127.0.0.2", slow_head);
  auto light = half_sent(3, "127.0.0.3", slow_head);
  auto lighter = half_sent(3, "127.0.0.4", slow_head);
  ASSERT_TRUE(holds(10));
  EXPECT_TRUE(ping(2s, "127.0.0.5")) << "a newcomer when the server holds all it may";
  EXPECT_TRUE(heavy[0]->closed_within()) << "the address holding the most made room";
  for (auto* group : {&light, &lighter})
    for (auto& c : *group) EXPECT_FALSE(c->closed_within(50ms)) << "an address holding less kept its connections";
}

// What requests still arriving hold in memory is bounded, per address and together, and a body
// is counted at its declared size before a worker reads it.
TEST_F(FrontTest, RequestMemoryIsBoundedPerAddressAndTogether) {
  vexal::common::http::ServerOptions o;
  o.max_memory = 1 << 20;
  o.max_memory_per_address = 350 << 10;
  o.buffered_body = 128 << 10;
  o.idle_timeout = 60s;
  o.request_timeout = 60s;
  start(o);
  const std::string part =
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 120000\r\n\r\n" + std::string(100000, 'x');
  auto first = half_sent(3, "127.0.0.2", part);  // about 300 KiB
  for (int i = 0; i < 200 && server->memory_held() < 300000; ++i) std::this_thread::sleep_for(10ms);
  auto fourth = half_sent(1, "127.0.0.2", part);
  EXPECT_TRUE(first[0]->closed_within()) << "past its share, the address's longest-waiting half-sent request";
  EXPECT_FALSE(first[1]->closed_within(200ms));
  EXPECT_LE(server->memory_held(), std::size_t{350 << 10});

  // A body larger than all that may be held is turned away before anything of it is read.
  Raw big(port, "127.0.0.3");
  big.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(big.answer().substr(0, 12), "HTTP/1.1 503");
  EXPECT_TRUE(ping(2s, "127.0.0.4"));
  EXPECT_EQ(body_of("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "127.0.0.4"), "hello");

  first.clear();
  fourth.clear();
  ASSERT_TRUE(holds(0));
  EXPECT_EQ(server->memory_held(), 0u) << "what closed connections held is free again";
}

// Behind a reverse proxy every connection comes from the proxy: from a trusted one, each request
// counts, and shows to handlers, as the client it forwards; anyone else's header is not read.
TEST_F(FrontTest, ATrustedProxyCountsEachRequestAsItsClients) {
  slow_threads = 8;
  vexal::common::http::ServerOptions o;
  o.max_connections_per_address = 4;
  o.trusted_proxies = *vexal::common::http::AddressRanges::parse("127.0.0.9");
  start(o);
  auto who = [](const std::string& forwarded) {
    return "GET /who HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: " + forwarded + "\r\n\r\n";
  };
  EXPECT_EQ(body_of(who("198.51.100.7, 203.0.113.5"), "127.0.0.9"), "203.0.113.5");
  EXPECT_EQ(body_of(who("203.0.113.5"), "127.0.0.2"), "127.0.0.2") << "an untrusted peer names nobody";
  EXPECT_EQ(body_of(get("/who"), "127.0.0.9"), "127.0.0.9") << "no header: the proxy itself";

  // More connections from the proxy than one address may hold, each for another client.
  std::vector<std::unique_ptr<Raw>> many;
  for (int i = 0; i < 10; ++i) {
    many.push_back(std::make_unique<Raw>(port, "127.0.0.9"));
    many.back()->send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 203.0.113." + std::to_string(i) + "\r\n\r\n");
  }
  ASSERT_TRUE(gate.wait_for_waiting(8));
  // One client through the proxy holds what one address may.
  std::vector<std::unique_ptr<Raw>> same;
  for (int i = 0; i < 3; ++i) {
    same.push_back(std::make_unique<Raw>(port, "127.0.0.9"));
    same.back()->send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 203.0.113.0\r\n\r\n");
  }
  for (int i = 0; i < 500 && server->connection_count() < 13; ++i) std::this_thread::sleep_for(10ms);
  Raw fifth(port, "127.0.0.9");
  fifth.send(who("203.0.113.0"));
  EXPECT_EQ(fifth.answer().substr(0, 12), "HTTP/1.1 503") << "a fifth request of that client";
  EXPECT_EQ(body_of(who("203.0.113.99"), "127.0.0.9"), "203.0.113.99") << "another client is served";
  gate.release();
  for (auto& c : many) EXPECT_NE(c->answer().find("late"), std::string::npos);
  for (auto& c : same) EXPECT_NE(c->answer().find("late"), std::string::npos);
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
  vexal::common::http::Server server({});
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
