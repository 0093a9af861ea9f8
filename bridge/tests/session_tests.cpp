// One MCP session over the stdio transport, in this process, where a caller reads its own answer
// while no other thread reads: answers, notifications and the server's requests that arrive
// while one caller reads reach whoever waits for them, and a call that gives up, a server that
// dies and a close each end the reading caller's turn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "mcp_session.h"
#include "process.h"
#include "transport.h"

using namespace vexal::bridge;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// True once `holds` does, false after 5 s.
template <class F>
bool eventually(F holds) {
  for (auto until = Clock::now() + 5s; !holds(); std::this_thread::sleep_for(5ms))
    if (Clock::now() > until) return false;
  return true;
}

std::string text_of(const McpSession::Reply& r) {
  if (!r.ok()) return "not a result: " + r.text;
  return r.result["content"][0]["text"].get<std::string>();
}

// fake-mcp.js over stdio, initialised, recording the answers to its own requests in a file.
class Session {
 public:
  Session() : record_(fs::temp_directory_path() / ("vexal-session-test-" + std::to_string(::getpid()) + ".jsonl")) {
    fs::remove(record_);
    StdioOptions o;
    o.command = "node";
    o.args = {std::string(VEXAL_BRIDGE_TEST_SERVERS) + "/fake-mcp.js", "--record", record_.string()};
    o.env = child_environment({});
    o.log_name = "session-test";
    o.stop_grace_ms = 500;
    s_ = std::make_unique<McpSession>(make_stdio_transport(o));
    auto opened = s_->open([this](const std::string&) { ++closed_; }, [this] { ++tools_changed_; });
    EXPECT_TRUE(opened) << opened.error;
    auto init = s_->request("initialize",
                            Json{{"protocolVersion", "2025-06-18"},
                                 {"capabilities", Json::object()},
                                 {"clientInfo", {{"name", "test"}, {"version", "1"}}}},
                            30s);
    EXPECT_TRUE(init.ok()) << init.text;
    s_->notify("notifications/initialized", Json());
  }
  ~Session() {
    s_->close();
    fs::remove(record_);
  }
  McpSession::Reply call(const std::string& tool, Json args = Json::object(), std::chrono::milliseconds limit = 10s) {
    return s_->request("tools/call", Json{{"name", tool}, {"arguments", std::move(args)}}, limit);
  }
  // Lines of the record holding `key`, once there are `count` of them (or after 5 s).
  int recorded(const std::string& key, int count) const {
    int n = 0;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::ifstream in(record_);
      std::string line;
      n = 0;
      while (std::getline(in, line)) n += line.find("\"" + key + "\"") != std::string::npos;
      if (n >= count) break;
    }
    return n;
  }
  McpSession& operator*() { return *s_; }
  McpSession* operator->() { return s_.get(); }
  std::atomic<int> tools_changed_{0}, closed_{0};

 private:
  fs::path record_;
  std::unique_ptr<McpSession> s_;
};

// A 'hold' call on another thread, once the server holds it (the `nth` held in this session).
std::future<McpSession::Reply> held_call(Session& s, int nth, std::chrono::milliseconds limit = 10s) {
  auto fut = std::async(std::launch::async, [&s, limit] { return s.call("hold", Json::object(), limit); });
  EXPECT_EQ(s.recorded("held", nth), nth) << "the server never received the held call";
  return fut;
}

}  // namespace

// A caller reads the stream for its own answer while a second call, a notification and a request
// of the server's come through it, in one write, in either order of the two answers.
TEST(StdioSession, AnswersNotificationsAndRequestsReadByOneCallerReachTheirOwn) {
  Session s;
  int rounds = 0;
  for (bool held_first : {false, true})
    for (int i = 0; i < 20; ++i, ++rounds) {
      auto held = held_call(s, rounds + 1);
      auto released = s.call("release", Json{{"heldFirst", held_first}});
      EXPECT_EQ(text_of(released), "released");
      ASSERT_EQ(held.wait_for(5s), std::future_status::ready) << "the held call was never answered";
      EXPECT_EQ(text_of(held.get()), "held");
    }
  EXPECT_EQ(s.recorded("pingAnswer", rounds), rounds) << "every ping of the server's is answered";
  EXPECT_TRUE(eventually([&] { return s.tools_changed_ == rounds; })) << s.tools_changed_ << " of " << rounds;
  EXPECT_EQ(text_of(s.call("echo", Json{{"message", "after"}})), "echo: after");
}

// The answer comes about when the caller gives up: either the call has its answer or it timed
// out, and a late answer is dropped, never taken for the next call's.
TEST(StdioSession, AnAnswerArrivingAsTheCallerGivesUpLeavesTheSessionWhole) {
  Session s;
  int timed_out = 0;
  for (int ms = 20; ms <= 40; ms += 2) {
    auto r = s.call("late", Json{{"ms", ms}}, 30ms);
    if (r.kind == McpSession::Reply::Kind::Timeout)
      ++timed_out;
    else
      EXPECT_EQ(text_of(r), "late") << ms;
    EXPECT_EQ(text_of(s.call("echo", Json{{"message", std::to_string(ms)}})), "echo: " + std::to_string(ms));
  }
  EXPECT_GT(timed_out, 0);
  // Still read for a caller on another thread after all those turns.
  auto other = std::async(std::launch::async, [&] { return s.call("echo", Json{{"message", "other"}}); });
  EXPECT_EQ(text_of(other.get()), "echo: other");
}

// A server that exits while its caller reads fails that call and any other at once, and a session
// closed while a caller reads for an answer that never comes ends that call without waiting for
// its limit.
TEST(StdioSession, AServerThatDiesOrACloseEndsTheReadingCallersCall) {
  {
    Session s;
    auto other = held_call(s, 1, 60s);
    auto t0 = Clock::now();
    auto r = s.call("crash", Json::object(), 60s);
    EXPECT_EQ(r.kind, McpSession::Reply::Kind::Closed) << r.text;
    EXPECT_NE(r.text.find("crashed on purpose"), std::string::npos) << r.text;
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get().kind, McpSession::Reply::Kind::Closed);
    EXPECT_LT(Clock::now() - t0, 10s);
    // Told once the calls have been failed.
    EXPECT_TRUE(eventually([&] { return s.closed_ == 1; }));
  }
  Session s;
  auto reading = held_call(s, 1, 60s);
  auto t0 = Clock::now();
  s->close();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "the close left the caller reading";
  EXPECT_EQ(reading.get().kind, McpSession::Reply::Kind::Closed);
  EXPECT_LT(Clock::now() - t0, 10s);
}
