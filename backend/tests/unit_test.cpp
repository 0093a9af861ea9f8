/*
 * Checks the backend's small building blocks one at a time: grouped writes, sign-in codes and
 * verifiers, sealing, calendar and text helpers, event streams, titles and HTTP answers. Most
 * tests walk a local table of inputs and expected results, so a new case is usually one more row.
 * Two lean on test support instead: the code test compares with the oathtool command, and one
 * stream test replays the shared contract fixture. Only the grouped-write test starts threads; it
 * counts what happened in shared counters and judges them after joining.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "accounts.h"
#include "common/sse.h"
#include "crypto.h"
#include "group_commit.h"
#include "http_util.h"
#include "provider.h"
#include "sse.h"
#include "test_support.h"

using namespace vexal;
using namespace vexal::backend;

namespace {
// One caller's request, living on that caller's stack while the group holds a pointer to it. The
// write callback fills in written and error; the test itself leaves done alone.
struct Call {
  int id = 0;
  bool written = false, done = false;
  std::exception_ptr error;
};
}  // namespace

TEST(GroupCommit, EachCallIsWrittenOnceInOneGroupAndReturnsAfterItsOwnWrite) {
  constexpr int kThreads = 32, kCalls = 60;
  Grouped<Call> grouped;
  std::mutex m;
  std::vector<int> times(kThreads * kCalls, 0);
  std::atomic<int> writers{0}, wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Call c;
        // Ids run from 0 to 1919 without overlap, so each indexes its own counter: thread 1, call
        // 3 gets 63.
        c.id = t * kCalls + i;
        bool threw = false;
        try {
          grouped.run(c, [&](std::vector<Call*>& group) {
            // The counter goes up on entry and down on exit, so any value but 1 here means two
            // groups are being written at once.
            if (++writers != 1) ++wrong;  // one writer at a time
            for (Call* g : group) {
              // Keeps the tally sound even if two writers did overlap, so that failure shows in
              // wrong and not as a data race.
              std::lock_guard lk(m);
              ++times[g->id];
              g->written = true;
              // Refuses some calls within a group, such as id 63 but not 64. The error must reach
              // its own caller and leave the others in the group untouched.
              if (g->id % 7 == 0) g->error = std::make_exception_ptr(std::runtime_error("refused"));
            }
            --writers;
          });
        } catch (const std::runtime_error&) {
          threw = true;
        }
        if (!c.written || threw != (c.id % 7 == 0)) ++wrong;  // its own outcome, once written
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  // A lost call leaves 0 and a repeated one 2 or more; either lowers the number of ones below
  // 1920.
  EXPECT_EQ(std::count(times.begin(), times.end(), 1), kThreads * kCalls) << "every call written exactly once";
}

TEST(Totp, MatchesOathtoolAcrossTimes) {
  const std::string secret = random_bytes(20);
  const std::string b32 = base32(secret);
  // With 30-second steps, 59 and 1111111109 are the last second of a step, 1234567890 and
  // 1767225600 the first, so rounding at either edge would show.
  for (int64_t t : {int64_t{59}, int64_t{1111111109}, int64_t{1234567890}, int64_t{2000000000}, int64_t{1767225600}}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(totp_code(secret, totp_step(t)), test::oathtool_code(b32, t));
  }
}

TEST(Totp, AcceptsOneStepEitherSideOnly) {
  const std::string secret = random_bytes(20);
  // A step number, not seconds: 58907520.
  const int64_t now = 1767225600 / 30;
  struct Case {
    int64_t offset;
    bool accepted;
  } cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.offset);
    auto m = totp_match(secret, totp_code(secret, now + c.offset), now);
    EXPECT_EQ(m.has_value(), c.accepted);
    if (m) {
      // The match reports the step the code belongs to, not the current one.
      EXPECT_EQ(*m, now + c.offset);
    }
  }
}

TEST(Pkce, ChallengeIsS256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(Accounts::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Lengths 43 and 128 are the accepted ends, 42 and 129 just outside. The last two rows are 51
  // long, so only the space or slash can refuse them.
  struct Case {
    std::string v;
    bool ok;
  } cases[] = {{"", false},
               {std::string(42, 'a'), false},
               {std::string(43, 'a'), true},
               {std::string(128, 'a'), true},
               {std::string(129, 'a'), false},
               {std::string(64, 'f'), true},
               {std::string(50, 'a') + " ", false},
               {std::string(50, 'a') + "/", false}};
  for (auto& c : cases) EXPECT_EQ(Accounts::valid_verifier(c.v), c.ok) << c.v;
}

TEST(Sealing, RoundTripsAndRefusesTampering) {
  std::string key = random_bytes(32);
  std::string sealed = seal(key, "secret bytes");
  EXPECT_EQ(unseal(key, sealed).value_or(""), "secret bytes");
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
  std::string flipped = sealed;
  // Needs a sealed string of at least 31 bytes; the plain text has 12, so the rest must come from
  // what sealing adds.
  flipped[30] ^= 1;
  EXPECT_FALSE(unseal(key, flipped));
  EXPECT_FALSE(unseal(random_bytes(32), sealed));
}

TEST(Time, WeekStartsMondayUtc) {
  struct Case {
    // The two Mondays lie 604800 seconds apart. The rows take the last second of one week and the
    // first of the next, and a week's start maps to itself.
    int64_t t, start;
  } cases[] = {
      {1767225600, 1766966400},  // Thu 2026-01-01 00:00 -> Mon 2025-12-29
      {1767571199, 1766966400},  // Sun 2026-01-04 23:59:59
      {1767571200, 1767571200},  // Mon 2026-01-05 00:00
      {1767571201, 1767571200},
  };
  for (auto c : cases) EXPECT_EQ(week_start_monday_utc(c.t), c.start) << c.t;
  EXPECT_EQ(iso8601(1767571200), "2026-01-05T00:00:00Z");
}

TEST(Utf8, CompletePrefixStopsBeforeACutCharacter) {
  // Characters of two, three and four bytes; the expected n counts bytes, so "x" plus the rocket
  // gives 5.
  const std::string e = "\xC3\xA9", cjk = "\xE6\x97\xA5", rocket = "\xF0\x9F\x9A\x80";
  struct Case {
    std::string s;
    size_t n;
  } cases[] = {{"abc", 3},
               {"a" + e, 3},
               {"a" + e.substr(0, 1), 1},
               {cjk.substr(0, 2), 0},
               {cjk, 3},
               {rocket.substr(0, 3), 0},
               {"x" + rocket, 5},
               {"", 0}};
  for (auto& c : cases) EXPECT_EQ(common::text::complete_prefix(c.s), c.n) << hex(c.s);
}

TEST(Sse, PiecesKeepEveryCharacterWhole) {
  std::string text = "Grüße 日本語 🚀 done\nline two é";
  auto pieces = cut_into_pieces(text);
  std::string joined;
  for (auto& p : pieces) {
    EXPECT_TRUE(common::text::is_valid_utf8(p)) << hex(p);
    auto n = common::text::code_points(p).size();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 16u);
    joined += p;
  }
  EXPECT_EQ(joined, text);
  // The text has 27 code points, which two pieces of at most 16 could hold, so this asks for finer
  // cutting than the limit alone.
  EXPECT_GT(pieces.size(), 2u);
}

TEST(Sse, EventIsOneDataLineWithLineFeedsOnly) {
  std::string ev = sse_content("two\r\nlines\n\nand \"quotes\"");
  EXPECT_EQ(ev.find('\r'), std::string::npos);
  // Line breaks inside the text travel as JSON escapes; a raw one would end the data line early.
  EXPECT_EQ(ev, "event: content\ndata: {\"text\":\"two\\r\\nlines\\n\\nand \\\"quotes\\\"\"}\n\n");
  EXPECT_EQ(sse_done(), "event: done\ndata: {}\n\n");
  EXPECT_EQ(sse_error("x"), "event: error\ndata: {\"error\":\"x\"}\n\n");
}

TEST(Sse, WritesTheSharedEventsByteForByte) {
  const Json events = test::contract("chat-stream.json")["events"];
  // Without this, an empty fixture would pass by checking nothing.
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    // The first element names the kind; content, reasoning and error carry their text in the
    // second.
    const Json& w = e["write"];
    const auto kind = w[0].get<std::string>();
    std::string written;
    if (kind == "content")
      written = sse_content(w[1].get<std::string>());
    else if (kind == "reasoning")
      written = sse_reasoning(w[1].get<std::string>());
    else if (kind == "done")
      written = sse_done();
    else if (kind == "error")
      written = sse_error(w[1].get<std::string>());
    else if (kind == "keep-alive")
      written = std::string(kSseKeepAlive);
    else
      ADD_FAILURE() << "unknown event " << kind;
    EXPECT_EQ(written, e["sse"].get<std::string>()) << kind;
  }
}

TEST(SseReader, ReadsLfAndCrlfStreamsSplitAnywhereAndStopsAtDone) {
  const std::string lf = "data: {\"a\":1}\n\n: comment\n\ndata: one\ndata: two\n\ndata: [DONE]\n\ndata: after\n\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& body : {lf, crlf}) {
    // Size 1 parts each CR from its LF, while the full size puts the text after [DONE] in the same
    // feed, so the reader must stop inside a feed too.
    for (size_t split : {size_t{1}, size_t{3}, size_t{7}, body.size()}) {
      std::vector<std::string> got;
      common::sse::Reader r;
      auto take = [&](const common::sse::Event& e) {
        // Returning false ends the reading; feed passes that back and the loop stops.
        if (e.data == "[DONE]") return false;
        got.push_back(e.data);
        return true;
      };
      bool going = true;
      for (size_t i = 0; i < body.size() && going; i += split) going = r.feed(body.substr(i, split), take);
      // Asserted, since the next lines index both events. The comment yields none, and the two
      // data lines join with a line feed.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], "{\"a\":1}");
      EXPECT_EQ(got[1], "one\ntwo");
    }
  }
}

TEST(Title, HeuristicTable) {
  struct Case {
    // The rows show markup and tags dropped, a cut after six words or 60 characters, and a default
    // title when nothing is left.
    std::string in, out;
  } cases[] = {
      {"Fix the login bug", "Fix the login bug"},
      {"\n\n  **Refactor** the `parser` module please now today quickly", "Refactor the parser module please now"},
      {"<questions>hi</questions> there", "hi there"},
      {"", "New conversation"},
      {"```\n```", "New conversation"},
      {std::string(100, 'x'), std::string(60, 'x')},
  };
  for (auto& c : cases) EXPECT_EQ(heuristic_title(c.in), c.out) << c.in;
}

// The one map of the backend's answers: each kind of failure has its status, and each API its
// error body, whatever handler fails.
TEST(AnswerError, EachKindHasItsStatusAndEachApiItsBody) {
  const std::pair<common::ErrorKind, int> statuses[] = {
      {common::ErrorKind::invalid, 400},     {common::ErrorKind::unauthorized, 401},
      {common::ErrorKind::refused, 403},     {common::ErrorKind::not_found, 404},
      {common::ErrorKind::too_large, 413},   {common::ErrorKind::rate_limited, 429},
      {common::ErrorKind::unavailable, 503}, {common::ErrorKind::other, 500},
      {common::ErrorKind::io, 500},          {common::ErrorKind::timeout, 500},
      {common::ErrorKind::closed, 500},      {common::ErrorKind::protocol, 500},
  };
  for (auto [kind, status] : statuses) {
    SCOPED_TRACE(status);
    EXPECT_EQ(status_of(kind), status);
    httplib::Response ide, sign_in;
    // One answer goes through a failed result and the other through kind and text, so both forms
    // of the call are covered.
    answer_error(ide, Api::ide, common::Result<int>::fail("Say \"why\".", kind));
    answer_error(sign_in, Api::sign_in, kind, "Say \"why\".");
    EXPECT_EQ(ide.status, status);
    EXPECT_EQ(sign_in.status, status);
    EXPECT_EQ(ide.body, R"({"error":{"message":"Say \"why\"."}})");
    EXPECT_EQ(sign_in.body, R"({"error":"Say \"why\"."})");
    EXPECT_EQ(ide.get_header_value("Content-Type"), "application/json");
  }
  EXPECT_EQ(api_of("/api/auth/login"), Api::sign_in);
  // The sign-in prefix must end at a path segment, so a longer name does not count.
  EXPECT_EQ(api_of("/api/authx"), Api::ide);
  EXPECT_EQ(api_of("/ide/v1/quota"), Api::ide);
}

// A request body is read into a result: the JSON, or the kind and text of the refusal.
TEST(AnswerError, BodyReadsIntoAResult) {
  // At most six values in a body, and a size of 8 for tools. The tools row holds just three
  // values, but its list is 12 characters as text, so its own limit refuses it.
  const BodyLimits limits{6, {{"tools", 8, "The tool list is too large."}}};
  // The NUL row gives its length, 9, because a plain literal would end at the NUL. The 600 nested
  // lists also exceed six values, yet must be refused as invalid, not as too large.
  struct Case {
    const char* name;
    std::string body;
    common::ErrorKind kind;  // other: read
    std::string error;
  } cases[] = {
      {"empty", "", common::ErrorKind::other, ""},
      {"object", R"({"a":[1,2]})", common::ErrorKind::other, ""},
      {"a list is JSON too", "[1]", common::ErrorKind::other, ""},
      {"not JSON", "not json", common::ErrorKind::invalid, kNotJsonObject},
      {"a NUL byte", std::string("{\"a\":\"\0\"}", 9), common::ErrorKind::invalid, kNotJsonObject},
      {"too deep", std::string(600, '[') + std::string(600, ']'), common::ErrorKind::invalid, kNotJsonObject},
      {"too many values", "[1,2,3,4,5,6,7]", common::ErrorKind::too_large, "The request is too large."},
      {"member past its size", R"({"tools":["abcdefgh"]})", common::ErrorKind::too_large,
       "The tool list is too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.body = c.body;
    auto read = json_body(req, limits);
    EXPECT_EQ(static_cast<bool>(read), c.kind == common::ErrorKind::other);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.error, c.error);
    if (read && c.body.empty()) {
      // An empty body counts as an empty object, not as a parse failure.
      EXPECT_EQ(*read, Json::object());
    }
  }
}
