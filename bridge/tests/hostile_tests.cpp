// The real bridge against MCP servers that misbehave on purpose (servers/hostile-mcp.js, over
// stdio, Streamable HTTP and the older HTTP+SSE transport): an answer the bridge cannot take
// fails its call at once with the reason, and long calls never hold up the lists.
#include <atomic>
#include <optional>

#include "bridge_harness.h"

using namespace bridge_test;

namespace {

size_t lines_of(const fs::path& p) {
  std::string text = read_file(p);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(BridgeHostile, AnAnswerTheBridgeCannotTakeFailsItsCallAtOnceWithTheReason) {
  REQUIRE_MCP_PEERS();
  HttpFixture web(hostile_js(), {"--http"});
  ASSERT_GT(web.port, 0) << "the HTTP fixture did not start";
  Bridge b;
  // Far past what any case needs: a call that waited for its limit answers 504, not 502.
  b.extra_env["VEXAL_BRIDGE_CALL_TIMEOUT_MS"] = "60000";
  b.start();
  ASSERT_EQ(b.add_stdio("hs", {hostile_js()}).body["server"]["running"], true);
  ASSERT_EQ(b.add_http("hh", web.url("/mcp")).body["server"]["running"], true);
  ASSERT_EQ(b.add_http("ho", web.url("/sse")).body["server"]["running"], true);

  const std::string cannot_read = "' sent an answer the bridge cannot read: ";
  const std::string too_large = "it is larger than 64 MiB", not_json = "it is not valid JSON",
                    too_deep = "it is nested deeper than 127 levels";
  struct Case {
    std::string server, tool, error;
  } cases[] = {
      {"hs", "huge", "MCP server 'hs" + cannot_read + too_large},
      {"hs", "deep", "MCP server 'hs" + cannot_read + too_deep},
      {"hs", "broken", "MCP server 'hs" + cannot_read + not_json},
      {"hh", "huge", "MCP server 'hh" + cannot_read + too_large},
      {"hh", "deep", "MCP server 'hh" + cannot_read + too_deep},
      {"hh", "broken", "MCP server 'hh" + cannot_read + not_json},
      {"hh", "huge-sse", "MCP server 'hh" + cannot_read + too_large},
      {"hh", "deep-sse", "MCP server 'hh" + cannot_read + too_deep},
      {"hh", "silent-sse",
       "MCP server 'hh' closed its connection during the call: the event stream ended without an answer"},
      {"ho", "deep-sse", "MCP server 'ho" + cannot_read + too_deep},
      // The older transport shares one stream among all calls: past the limit it ends.
      {"ho", "huge-sse",
       "MCP server 'ho' closed its connection during the call: the event stream sent an event larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    auto r = b.call(c.server + "__" + c.tool, Json::object());
    EXPECT_EQ(r.status, 502) << c.server << " " << c.tool << ": " << r.text;
    EXPECT_EQ(r.body["error"], c.error) << c.server << " " << c.tool;
    // The server is still served (the older transport's after it connects again).
    Reply echo;
    EXPECT_TRUE(eventually(
        [&] {
          echo = b.call(c.server + "__echo", Json::object());
          return echo.status == 200;
        },
        15000ms))
        << c.server << " after " << c.tool << ": " << echo.text;
  }
}

TEST(BridgeHostile, ListsAnswerWhileEveryCallWorkerIsBusy) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  b.start();
  fs::path rec = b.home.path / "calls", release = b.home.path / "release";
  ASSERT_EQ(b.add_stdio("hs", {hostile_js(), "--record", rec.string(), "--release", release.string()})
                .body["server"]["running"],
            true);
  // As many held calls as the bridge has workers for calls.
  constexpr int kCalls = 32;
  std::atomic<int> finished{0};
  std::vector<Reply> replies(kCalls);
  std::vector<std::thread> callers;  // joined whatever the checks find
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&, i] {
      replies[i] = b.call("hs__hold", Json::object());
      ++finished;
    });
  EXPECT_TRUE(eventually([&] { return lines_of(rec) == kCalls; }, 30000ms))
      << lines_of(rec) << " calls reached the server";

  httplib::Client c("127.0.0.1", b.port);
  c.set_read_timeout(20, 0);  // the lists are answered long before; the held calls never are
  for (int i = 0; i < 3; ++i)
    for (const char* path : {"/tools", "/servers"}) {
      auto r = c.Get(path, b.auth());
      EXPECT_TRUE(r) << path << " was not answered while the calls were held";
      if (r) {
        EXPECT_EQ(r->status, 200) << path;
      }
    }
  EXPECT_EQ(finished.load(), 0) << "the lists were answered only after calls ended";

  write_file(release, "");
  for (auto& t : callers) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.status, 200) << r.text;
}

// The agent's file tools reach the bridge's built-in read: neither the token in the bridge's
// first environment nor the bridge's own folder may be read through them.
TEST(BridgeHostile, TheTokenAndTheBridgesFolderStayOutOfTheFileTools) {
  Bridge b;
  b.start();
  const std::string environ_file = "/proc/" + std::to_string(b.pid) + "/environ";
  EXPECT_EQ(read_file(environ_file).find(kToken), std::string::npos);
  auto through_bridge = b.call("read_file", {{"path", environ_file}});
  EXPECT_EQ(through_bridge.text.find(kToken), std::string::npos) << through_bridge.text.substr(0, 200);

  auto servers = b.call("read_file", {{"path", b.state_dir() + "/mcp-servers.json"}});
  EXPECT_EQ(servers.status, 500);
  EXPECT_NE(servers.text.find("the path is inside Vexal IDE's own folder " + b.state_dir()), std::string::npos)
      << servers.text;
  auto planted = b.call("write_file", {{"path", b.state_dir() + "/mcp-servers.json"}, {"content", "[]"}});
  EXPECT_EQ(planted.status, 500) << planted.text;
  auto listed = b.call("list_directory", {{"path", b.home.path.string() + "/config/vexal-ide"}});
  EXPECT_EQ(listed.status, 500) << listed.text;
}
