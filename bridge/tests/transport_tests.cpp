// The real bridge against MCP servers that take the HTTP transports' rarer but lawful turns
// (servers/transport-mcp.js, one --mode each): an initialize answered in a stream, the server's
// own requests inside a call, a server that stops answering, the server's own stream, answer
// streams that are resumed, and event streams that drop.
#include <atomic>
#include <memory>

#include "bridge_harness.h"

using namespace bridge_test;

namespace {

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Fixture {
  TempDir files;
  fs::path record = files.path / "record";
  HttpFixture http;
  explicit Fixture(const std::string& mode, std::vector<std::string> more = {})
      : http(transport_js(), with(more, {"--mode", mode, "--record", record.string()})) {}
  std::string url(const std::string& path) const { return http.url(path); }
  std::string recorded() const { return read_file(record); }
};

std::string text_of(const Json& result) {
  std::string out;
  for (const auto& c : result["content"])
    if (c.value("type", "") == "text") out += c["text"].get<std::string>();
  return out;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// The session id comes with the headers of initialize's answer; when that answer is an event
// stream still open, `initialized` and every request after it must carry the id all the same.
TEST(BridgeTransports, TheSessionOfAnInitializeAnsweredInAStreamIsKeptFromItsHeaders) {
  REQUIRE_MCP_PEERS();
  Fixture server("event-stream-initialize");
  Bridge b;
  b.start();
  auto add = b.add_http("esi", server.url("/mcp"));
  EXPECT_EQ(add.body["server"]["running"], true) << add.text;
  EXPECT_EQ(add.body["server"]["toolCount"], 1) << add.text;
  EXPECT_EQ(b.call("esi__echo", Json::object()).status, 200);
  EXPECT_EQ(server.recorded().find("refused"), std::string::npos) << server.recorded();
}

// A ping inside a call's event stream is answered; the 200 with a JSON body that acknowledges
// the answer belongs to no request. Nothing hangs: not the call, not removing the server, not
// stopping the bridge.
TEST(BridgeTransports, AServersRequestInsideACallIsAnsweredWhateverAcknowledgesTheAnswer) {
  REQUIRE_MCP_PEERS();
  Fixture server("ack-with-body");
  Bridge b;
  b.extra_env["VEXAL_BRIDGE_CALL_TIMEOUT_MS"] = "10000";
  b.start();
  ASSERT_EQ(b.add_http("ack", server.url("/mcp")).body["server"]["running"], true);
  auto call = b.call("ack__ping-in-call", Json::object(), 20);
  EXPECT_EQ(call.status, 200) << call.text;
  EXPECT_EQ(text_of(call.body["result"]), "pinged");
  auto t0 = Clock::now();
  EXPECT_EQ(b.del("/servers/ack", 15).status, 200);
  EXPECT_LT(Clock::now() - t0, 5000ms) << "removing the server waited";
  EXPECT_EQ(b.stop(), 0) << "SIGTERM did not finish";
}

// A server that stops answering HTTP: the call is answered 504 at its limit over both HTTP
// transports, the cancellation leaves off the caller's thread, and the server can be removed.
TEST(BridgeTransports, ACallToAServerThatStopsAnsweringEndsAtItsLimit) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  b.extra_env["VEXAL_BRIDGE_CALL_TIMEOUT_MS"] = "1500";
  b.start();
  for (const char* path : {"/mcp", "/sse"}) {
    Fixture server("stops-answering");
    ASSERT_EQ(b.add_http("mute", server.url(path)).body["server"]["running"], true) << path;
    auto t0 = Clock::now();
    auto call = b.call("mute__hang", Json::object(), 20);
    EXPECT_EQ(call.status, 504) << path << ": " << call.text;
    EXPECT_EQ(call.body["error"], "MCP server 'mute' did not answer 'hang' within 1500 ms; the call was cancelled")
        << path;
    EXPECT_LT(Clock::now() - t0, 6000ms) << path << ": the limit is 1.5 s";
    t0 = Clock::now();
    EXPECT_EQ(b.del("/servers/mute", 20).status, 200) << path;
    EXPECT_LT(Clock::now() - t0, 8000ms) << path << ": removing the server waited";
  }
}

// What a server sends outside any call arrives on the stream the bridge opens by GET: a changed
// tool list is followed, a ping is answered. When the server is gone, its status says so.
TEST(BridgeTransports, TheServersOwnStreamCarriesListChangesPingsAndItsEnd) {
  REQUIRE_MCP_PEERS();
  Fixture server("own-stream");
  Bridge b;
  b.extra_env["VEXAL_BRIDGE_CALL_TIMEOUT_MS"] = "5000";
  b.start();
  ASSERT_EQ(b.add_http("own", server.url("/mcp")).body["server"]["running"], true);
  ASSERT_EQ(b.call("own__add-tool", Json::object()).status, 200);
  EXPECT_TRUE(eventually(
      [&] {
        auto n = b.tool_names();
        return std::find(n.begin(), n.end(), "own__added") != n.end();
      },
      10000ms))
      << "list_changed on the server's own stream is followed by a new list";
  auto ping = b.call("own__ping-outside", Json::object(), 20);
  EXPECT_EQ(ping.status, 200) << ping.text;
  EXPECT_EQ(text_of(ping.body["result"]), "pong");

  server.http.kill();
  Json s;
  EXPECT_TRUE(eventually(
      [&] {
        s = b.server("own");
        return s["status"] == "failed" && s["lastError"].is_string() &&
               s["lastError"].get<std::string>().find("cannot reach") != std::string::npos;
      },
      10000ms))
      << s.dump();
  EXPECT_EQ(s["running"], false);
}

// An answer stream that ends after an event id is resumed by GET with Last-Event-ID once the
// delay it named has passed; a server that refuses to resume fails the call with its status.
TEST(BridgeTransports, AnAnswerStreamThatEndsEarlyIsResumedFromItsLastEventId) {
  REQUIRE_MCP_PEERS();
  Fixture server("resume");
  Bridge b;
  b.extra_env["VEXAL_BRIDGE_CALL_TIMEOUT_MS"] = "10000";
  b.start();
  ASSERT_EQ(b.add_http("res", server.url("/mcp")).body["server"]["running"], true);
  struct Case {
    const char* tool;
    int status;
    std::string text;  // the result's text, or the error
  } cases[] = {
      {"resumable", 200, "resumed"},
      {"unresumable", 502, "MCP server 'res' refused the call: HTTP 405 to resuming the answer"},
  };
  for (const auto& c : cases) {
    auto r = b.call(std::string("res__") + c.tool, Json::object(), 20);
    EXPECT_EQ(r.status, c.status) << c.tool << ": " << r.text;
    EXPECT_EQ(r.status == 200 ? Json(text_of(r.body["result"])) : r.body["error"], c.text) << c.tool;
  }
  EXPECT_NE(server.recorded().find("GET Last-Event-ID: call-1\n"), std::string::npos) << server.recorded();
}

// The older transport: a call made right after the event stream dropped, before the bridge
// has connected again, was never sent on the closed session; it waits for the reconnection and
// is sent once there.
TEST(BridgeTransports, ACallRightAfterTheEventStreamDroppedWaitsForTheReconnection) {
  REQUIRE_MCP_PEERS();
  Fixture server("drop-stream");
  Bridge b;
  b.extra_env["VEXAL_BRIDGE_RESTART_BASE_MS"] = "50";
  b.start();
  ASSERT_EQ(b.add_http("old", server.url("/sse")).body["server"]["running"], true);
  ASSERT_EQ(b.call("old__drop-on-relist", Json::object()).status, 200);
  ASSERT_TRUE(eventually([&] { return server.recorded().find("dropped") != std::string::npos; }, 10000ms));
  auto r = b.call("old__echo", Json::object(), 20);
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(server.recorded().find("echo"), server.recorded().rfind("echo")) << "sent once";
}

// Streamable HTTP: a call whose server went away unnoticed (it offers no stream of its own) is
// refused its connection, so the server never saw it: the bridge connects again and sends it
// once, to the server back on its port.
TEST(BridgeTransports, ACallThatFindsItsServerGoneIsSentOnceAfterTheReconnection) {
  REQUIRE_MCP_PEERS();
  const std::string port = std::to_string(free_port());
  auto server = std::make_unique<Fixture>("plain", std::vector<std::string>{"--port", port});
  Bridge b;
  // Time for the fixture to start again before the bridge's next attempt.
  b.extra_env["VEXAL_BRIDGE_RESTART_BASE_MS"] = "3000";
  b.start();
  ASSERT_EQ(b.add_http("back", server->url("/mcp")).body["server"]["running"], true);
  server.reset();
  Reply r;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    r = b.call("back__echo", Json::object(), 40);
    done = true;
  });
  // The call found the server gone: the bridge says so while it waits to connect again.
  EXPECT_TRUE(eventually([&] { return done || b.server("back")["status"] == "failed"; }, 10000ms));
  server = std::make_unique<Fixture>("plain", std::vector<std::string>{"--port", port});
  caller.join();
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(server->recorded(), "echo\n") << "sent once";
}
