// Unit tests of the bridge's pure parts: ids, tool families, result mapping, URLs, the
// event-stream parser, request validation and the private store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "builtins.h"
#include "common/json_strict.h"
#include "common/sse.h"
#include "log.h"
#include "process.h"
#include "rpc_id.h"
#include "server_entry.h"
#include "server_manager.h"
#include "store.h"
#include "util.h"

using namespace vexal::bridge;
using namespace vexal;
namespace fs = std::filesystem;

namespace {

// A fixture of tests/contract: cases the page's tests read too.
Json contract(const std::string& name) {
  // EXPECT is used because ASSERT needs a function that returns void. A missing file is therefore
  // named first, and then the parse of the empty stream throws, which ends the calling test.
  std::ifstream in(std::string(VEXAL_CONTRACT_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  return Json::parse(in);
}

}  // namespace

TEST(ServerId, FollowsThePagesOfflineRule) {
  const Json cases = contract("mcp-server-ids.json")["cases"];
  // An empty list would let the loop pass without checking a single name, so the test stops here
  // instead.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto name = c["name"].get<std::string>();
    EXPECT_EQ(server_id_from_name(name), c["id"].get<std::string>()) << name;
  }
}

TEST(ToolFamily, MatchesThePagesFamilies) {
  // Translates the family words of the contract file into the enum. The lookup below uses at(),
  // which throws on a word that is not listed, so a family added to the contract fails this test
  // until it is added here too.
  const std::map<std::string, Family> families = {{"write", Family::Write},
                                                  {"read", Family::Read},
                                                  {"list", Family::List},
                                                  {"exec", Family::Exec},
                                                  {"none", Family::None}};
  const Json cases = contract("tool-families.json")["cases"];
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto name = c["name"].get<std::string>();
    EXPECT_EQ(tool_family(name), families.at(c["family"].get<std::string>())) << name;
  }
}

TEST(BuiltinTools, AreTheFiveSharedDescriptorsInOrder) {
  const Json& t = builtin_tools();
  // ASSERT, because the loop and the checks after it index up to t[4], and reading past the end of
  // a const JSON array is undefined.
  ASSERT_EQ(t.size(), 5u);
  const char* names[] = {"execute_command", "run_command", "write_file", "read_file", "list_directory"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t[i]["name"], names[i]);
    // The keys are collected in iteration order and compared as a list, so a missing, extra or
    // reordered member fails. This holds only while Json keeps insertion order.
    std::vector<std::string> keys;
    for (auto it = t[i].begin(); it != t[i].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "serverId", "serverName"}));
  }
  EXPECT_EQ(t[0]["serverId"], "builtin_terminal");
  EXPECT_EQ(t[4]["serverName"], "Filesystem");
}

// Each case pairs a tool result with the HTTP status and body it must become. Members such as
// _meta are dropped and absent content becomes an empty list. Base64 is replaced by a note giving
// the length of the encoded text, so the eight characters of the image case read as 8 bytes. Only
// a boolean true in isError gives 502; its error joins the text items with line breaks, skipping
// the image between "a" and "b", or falls back to a fixed sentence when there is no text.
TEST(CallResult, MapsSuccessErrorsAndBinaryData) {
  struct Case {
    const char* what;
    Json result;
    int status;
    Json body;
  } cases[] = {
      {"text", Json::parse(R"({"content":[{"type":"text","text":"a"}],"_meta":{}})"), 200,
       Json::parse(R"({"result":{"content":[{"type":"text","text":"a"}]}})")},
      {"structured", Json::parse(R"({"content":[],"structuredContent":{"x":1}})"), 200,
       Json::parse(R"({"result":{"content":[],"structuredContent":{"x":1}}})")},
      {"no content", Json::object(), 200, Json::parse(R"({"result":{"content":[]}})")},
      {"image", Json::parse(R"({"content":[{"type":"image","data":"QUJDRA==","mimeType":"image/png"}]})"), 200,
       Json::parse(
           R"({"result":{"content":[{"type":"image","data":"[image/png, 8 bytes of base64 omitted]","mimeType":"image/png"}]}})")},
      {"audio", Json::parse(R"({"content":[{"type":"audio","data":"QQ==","mimeType":"audio/wav"}]})"), 200,
       Json::parse(
           R"({"result":{"content":[{"type":"audio","data":"[audio/wav, 4 bytes of base64 omitted]","mimeType":"audio/wav"}]}})")},
      {"blob", Json::parse(R"({"content":[{"type":"resource","resource":{"uri":"u","blob":"QQ=="}}]})"), 200,
       Json::parse(
           R"({"result":{"content":[{"type":"resource","resource":{"uri":"u","blob":"[binary data, 4 bytes of base64 omitted]"}}]}})")},
      {"isError",
       Json::parse(
           R"({"isError":true,"content":[{"type":"text","text":"a"},{"type":"image","data":""},{"type":"text","text":"b"}]})"),
       502, Json::parse(R"({"error":"a\nb"})")},
      {"isError without text", Json::parse(R"({"isError":true,"content":[]})"), 502,
       Json::parse(R"({"error":"Tool reported an error"})")},
      // A server may send members of any type: they read as absent, never as an exception.
      {"type of another kind", Json::parse(R"({"content":[{"type":5,"data":"QQ=="},{"type":"text","text":"a"}]})"), 200,
       Json::parse(R"({"result":{"content":[{"type":5,"data":"QQ=="},{"type":"text","text":"a"}]}})")},
      {"isError not a flag", Json::parse(R"({"isError":"yes","content":[{"type":[],"text":"a"}]})"), 200,
       Json::parse(R"({"result":{"content":[{"type":[],"text":"a"}]}})")},
      {"isError with a text of another type", Json::parse(R"({"isError":true,"content":[{"type":{},"text":"a"}]})"),
       502, Json::parse(R"({"error":"Tool reported an error"})")},
  };
  for (const auto& c : cases) {
    auto a = map_call_result(c.result);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
  }
}

// Covers both halves of URL handling: what parse_url accepts and how it fills in defaults, then
// how a reference from a server is resolved against the address it came from.
TEST(Url, ParsesAndResolves) {
  auto u = parse_url("http://127.0.0.1:3000/sse?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->origin(), "http://127.0.0.1:3000");
  EXPECT_EQ(u->path(), "/sse");
  EXPECT_EQ(u->path_query, "/sse?x=1");
  // Without a port in the address the scheme decides it, here 443 for https.
  EXPECT_EQ(parse_url("https://example.com")->effective_port(), 443);
  // The scheme is matched without regard to case, and an address with no path gets "/", so
  // path_query can be put in a request line as it is.
  EXPECT_EQ(parse_url("HTTP://h")->path_query, "/");
  // The origin keeps the brackets of an IPv6 host; without them the colons of the address would
  // run into the one before the port.
  EXPECT_EQ(parse_url("http://[::1]:8080/m")->origin(), "http://[::1]:8080");
  // Refused for another scheme, an empty host, a port that is zero, above 65535 or not a number, a
  // missing scheme, a space or second colon in the host, and brackets that are misplaced, unclosed
  // or followed by text.
  for (const char* bad : {"ftp://h/", "http://", "http:///x", "http://h:99999/", "http://h:x/", "h/x", "http://a b/",
                          "http://a:b:80/mcp", "http://a[b]/", "http://[::1/", "http://[::1]x/", "http://h:0/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
  // The base has two path segments so that the kinds of reference differ: "/message" replaces the
  // whole path, "message" replaces only the last segment and gives /a/message, and a full address
  // replaces the origin as well.
  auto base = *parse_url("http://h:1/a/sse");
  EXPECT_EQ(common::url::resolve(base, "/message?sessionId=1"), "http://h:1/message?sessionId=1");
  EXPECT_EQ(common::url::resolve(base, "message"), "http://h:1/a/message");
  EXPECT_EQ(common::url::resolve(base, "http://o:2/p"), "http://o:2/p");
}

TEST(SseParser, HandlesSplitsLineEndsAndMultiLineData) {
  common::sse::Reader p;
  std::vector<common::sse::Event> got;
  auto take = [&](const common::sse::Event& e) { got.push_back(e); };
  // One stream holds CRLF and LF line ends, a comment line, data spread over two lines, and a
  // field with no space after its colon.
  std::string stream =
      ": keep-alive\r\nevent: endpoint\r\ndata: /m?s=1\r\n\r\ndata: {\"a\":\ndata: 1}\n\nevent: x\nid: 7\ndata:y\n\n";
  for (char c : stream) p.feed(std::string_view(&c, 1), take);  // worst-case chunking
  // The keep-alive comment makes no event of its own. Fed a byte at a time, the CR and LF of one
  // line end arrive apart and must still count as a single break, or the first event would be cut
  // up.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, "endpoint");
  EXPECT_EQ(got[0].data, "/m?s=1");
  // An event that names no type is a "message".
  EXPECT_EQ(got[1].event, "message");
  // Data lines of one event are joined by a line break, with none after the last.
  EXPECT_EQ(got[1].data, "{\"a\":\n1}");
  EXPECT_EQ(got[2].event, "x");
  EXPECT_EQ(got[2].data, "y");
  EXPECT_EQ(got[2].id, "7");
}

// What a reader needs to resume a stream: the last id (an event without data gives one too)
// and the reconnection delay, in digits only.
TEST(SseParser, KeepsTheLastIdAndRetryDelayAResumptionNeeds) {
  // A retry_ms of -1 means the stream named no delay. In the third case only "200" counts: "5s",
  // "-1", a value too large and an empty one each leave the earlier delay in place. An id holding
  // a NUL is ignored, and that string is built with its length of 9 because a plain literal would
  // end at the NUL.
  struct Case {
    std::string stream;
    std::string last_id;
    long long retry_ms;
  } cases[] = {
      {"id: e1\nretry: 500\ndata: \n\n", "e1", 500},
      {"id: a\ndata: x\n\nid: b\n\n", "b", -1},
      {"retry: 200\nretry: 5s\nretry: -1\nretry: 9999999999\nretry:\n\n", "", 200},
      {std::string("id: a\0b\n\n", 9), "", -1},
      {"data: x\n\n", "", -1},
  };
  for (const auto& c : cases) {
    common::sse::Reader p;
    // The events are dropped: the id and the delay are state of the reader, read after the feed.
    p.feed(c.stream, [](const common::sse::Event&) {});
    EXPECT_EQ(p.last_id(), c.last_id) << c.stream;
    EXPECT_EQ(p.retry_ms(), c.retry_ms) << c.stream;
  }
}

TEST(SseParser, AStreamWithoutLineBreaksIsScannedOnceAndEndsAtTheLimit) {
  // A server that never ends a line: each piece is scanned once (rescanning the whole buffer
  // per piece took ~90 % of a core and, here, minutes).
  common::sse::Reader p(32u << 20);
  std::vector<common::sse::Event> got;
  auto take = [&](const common::sse::Event& e) { got.push_back(e); };
  const std::string piece(256, 'A');
  // The line is opened once and then grows to 24 MiB in 98,304 pieces of 256 bytes, below the
  // reader's limit of 32 MiB, so each feed must be accepted and the event must arrive whole.
  ASSERT_TRUE(p.feed("data: ", take));
  for (size_t sent = 0; sent < (24u << 20); sent += piece.size()) ASSERT_TRUE(p.feed(piece, take));
  ASSERT_TRUE(p.feed("\n\n", take));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), 24u << 20);

  struct Case {
    const char* what;
    std::string line;  // fed until the reader stops
  } cases[] = {
      {"one line past the limit", std::string(4096, 'A')},
      {"an event of short data lines past the limit", "data: " + std::string(4090, 'A') + "\n"},
  };
  for (const auto& c : cases) {
    // The limit covers an event as well as a line: the second case ends each line after 4097
    // bytes, yet its data adds up inside one event that no blank line closes.
    common::sse::Reader small(1u << 20);
    // The vector is shared with the part above and between cases; left over events would make the
    // emptiness check below fail.
    got.clear();
    // Counts only the pieces that were accepted. The loop's bound of 4 MiB ends it even if the
    // reader never stops, so a broken limit shows as a failed check and not as a hang.
    size_t fed = 0;
    while (small.feed(c.line, take) && fed < (4u << 20)) fed += c.line.size();
    EXPECT_TRUE(small.overflowed()) << c.what;
    EXPECT_LE(fed, (1u << 20) + c.line.size()) << c.what << ": stopped at the limit";
    EXPECT_TRUE(got.empty()) << c.what;
    // Overflow is final: even a blank line and a complete new event are refused, because the
    // reader can no longer tell where the cut event ended.
    EXPECT_FALSE(small.feed("\n\ndata: x\n\n", take)) << c.what << ": nothing more after the limit";
  }
}

// The scanner must find the top-level id of an answer wherever it stands, even if the text is too
// deep or cut short. Ids nested in the payload or written inside a string do not count, and a
// method member, before or after the id, marks a request, which gives no answer id.
TEST(RpcIdScanner, FindsTheAnswersIdWithoutParsing) {
  struct Case {
    const char* what;
    std::string text;
    Json id;  // null: none
  } cases[] = {
      {"first", R"({"jsonrpc":"2.0","id":7,"result":{}})", 7},
      {"after the payload, with ids nested in it", R"({"result":{"id":99,"content":[{"id":5,"t":"\"id\":4"}]},"id":3})",
       3},
      {"a string id with an escaped quote", R"({"id":"a\"b","error":{}})", "a\"b"},
      {"nested too deep to parse", R"({"id":8,"result":)" + std::string(300, '[') + std::string(300, ']') + "}", 8},
      {"cut short after the id", R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"text":"cut)", 12},
      {"a request", R"({"id":1,"method":"roots/list"})", nullptr},
      {"a request naming its method last", R"({"id":1,"params":{},"method":"x"})", nullptr},
      {"no id", R"({"result":{"id":4}})", nullptr},
      {"an id of another kind", R"({"id":{"n":1},"result":{}})", nullptr},
      {"not an object", R"([{"id":1}])", nullptr},
  };
  for (const auto& c : cases) {
    // The same text goes in whole and a byte at a time. The results must agree, so the scanner has
    // to carry its state over every split, including one between a backslash and the quote it
    // escapes.
    RpcIdScanner whole, bytes;
    whole.feed(c.text);
    for (char ch : c.text) bytes.feed(std::string_view(&ch, 1));
    for (auto* s : {&whole, &bytes}) {
      auto id = s->answer_id();
      if (c.id.is_null())
        EXPECT_FALSE(id) << c.what << ": " << (id ? id->dump() : "");
      else
        EXPECT_EQ(id.value_or(Json()), c.id) << c.what;
    }
  }
  // The error made for an answer that cannot be parsed carries the id found by scanning, so it can
  // still be matched to request 8.
  auto failed = unreadable_answer_for(R"({"id":8,"result":)" + std::string(300, '[') + std::string(300, ']') + "}");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["id"], 8);
  EXPECT_EQ((*failed)["error"]["message"],
            "it is nested deeper than " + std::to_string(common::json::kMaxDepth) + " levels");
  // Without an id there is no request to fail, so no error answer is made.
  EXPECT_FALSE(unreadable_answer_for("a banner line with no id"));
}

TEST(Json, DepthIsLimitedAndStringsDoNotCount) {
  // The limit itself is allowed and one level more is refused, which pins the comparison to the
  // exact edge.
  const size_t limit = common::json::kMaxDepth;
  EXPECT_TRUE(parse_json_limited(std::string(limit, '[') + std::string(limit, ']')));
  EXPECT_FALSE(parse_json_limited(std::string(limit + 1, '[') + std::string(limit + 1, ']')));
  EXPECT_TRUE(parse_json_limited("\"" + std::string(500, '[') + "\""));
  // The escaped quote does not close the string, so the three brackets after it are text. A scan
  // that missed the escape would count them as levels.
  EXPECT_TRUE(parse_json_limited("[\"\\\"[[[\"]"));
  // The text must hold exactly one value: a second one after it, or none, is refused.
  EXPECT_FALSE(parse_json_limited("{} {}"));
  EXPECT_FALSE(parse_json_limited(""));
}

TEST(Json, PeerTextWithInvalidUtf8IsRepaired) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x93\x81", "\xF0\x9F\x93\x81"},
      {"\xF0\x9F", "\xEF\xBF\xBD"},  // cut short: one replacement for the whole sequence
  };
  // Bytes that can't begin or continue a sequence are replaced one by one, so the overlong pair
  // gives two marks and the surrogate three, while a valid start that is merely cut short gives
  // one. Valid text passes unchanged.
  for (const auto& c : cases) EXPECT_EQ(common::text::utf8_lossy(c.in), c.out);
  // Only the peer's parser repairs: the same bytes are refused by parse_json_limited below.
  auto v = parse_peer_json("{\"t\":\"caf\xE9\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["t"], "caf\xEF\xBF\xBD");
  EXPECT_FALSE(parse_json_limited("{\"t\":\"caf\xE9\"}"));
}

TEST(Token, WellFormedAndCompared) {
  // A token is well formed at 64 characters with lower-case f, but not in upper case or with one
  // character more.
  EXPECT_TRUE(is_well_formed_token(std::string(64, 'f')));
  EXPECT_FALSE(is_well_formed_token(std::string(64, 'F')));
  EXPECT_FALSE(is_well_formed_token(std::string(65, 'f')));
  EXPECT_TRUE(common::secret_equals("abc", "abc"));
  EXPECT_FALSE(common::secret_equals("abc", "abd"));
  EXPECT_FALSE(common::secret_equals("abc", "ab"));
  // Two empty values count as unequal, so a secret that is empty is not matched by an empty one.
  EXPECT_FALSE(common::secret_equals("", ""));
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  // White space of one, two and three bytes is removed at both ends, while the space between x and
  // y stays. Whole sequences must be compared: E2 80 8A is removed here, and E2 80 8B below,
  // different only in its last byte, is kept.
  EXPECT_EQ(trim_white_space(" \t\xE3\x80\x80x y\xC2\xA0\xE2\x80\x8A\n"), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "x"),
            "\xE2\x80\x8B"
            "x");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(ServerConfig, IdAndDefaultsFromARequest) {
  // With no type given the server is stdio, and the id is derived from the name: "My Srv" becomes
  // "my_srv".
  auto c = config_from_request(Json::parse(R"({"name":"My Srv","command":"npx"})"));
  ASSERT_TRUE(c) << c.error;
  EXPECT_EQ(c->id, "my_srv");
  EXPECT_EQ(c->type, "stdio");
  EXPECT_TRUE(c->args.empty());
  EXPECT_EQ(c->url, "");
  // An http server keeps only what its type uses: the address is trimmed before it is stored, and
  // the command sent along is dropped.
  auto h = config_from_request(
      Json::parse(R"({"name":"R","type":"http","url":" http://127.0.0.1:3000/sse ","command":"ignored"})"));
  ASSERT_TRUE(h) << h.error;
  EXPECT_EQ(h->url, "http://127.0.0.1:3000/sse");
  EXPECT_EQ(h->command, "");
}

// A refused body is a bad request, with the text the page shows.
TEST(ServerConfig, RefusalsAreInvalidWithTheirText) {
  // The blank name comes without a command as well, and the name is what the error speaks of: one
  // refusal is reported per body.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"([1])", "The body must be a JSON object"},
      {R"({"name":" "})", "'name' must be a non-blank string"},
      {R"({"name":"a","type":"ws"})", "'type' must be \"stdio\" or \"http\""},
      {R"({"name":"a","command":"x","args":[1]})", "'args' must be a list of strings"},
      {R"({"name":"a","type":"http","url":"ftp://h/"})", "'url' must be an http or https address with a host"},
  };
  for (const auto& c : cases) {
    auto r = config_from_request(Json::parse(c.body));
    EXPECT_FALSE(r) << c.body;
    EXPECT_EQ(r.kind, common::ErrorKind::invalid) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
  }
}

// A command missing from the child's PATH is told apart from one that cannot start.
TEST(Process, AMissingCommandIsNotFoundAndNamesThePath) {
  // The search uses the PATH handed to the child, not the one of the test's own process, and the
  // error repeats it to show where the command was looked for.
  auto missing = spawn_process("no-such-program-xyz", {}, {"PATH=/nowhere"});
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.kind, common::ErrorKind::not_found);
  EXPECT_EQ(missing.error, "command not found: no-such-program-xyz (PATH=/nowhere)");

  // A folder exists but cannot be executed, which makes this an io error and not a missing
  // command.
  auto unusable = spawn_process("/", {}, {});
  EXPECT_FALSE(unusable);
  EXPECT_EQ(unusable.kind, common::ErrorKind::io) << unusable.error;
  // Compares only the beginning, since the reason after it is not fixed here.
  EXPECT_EQ(unusable.error.rfind("cannot start /: ", 0), 0u) << unusable.error;
}

// A server stopped while it is being connected: the stop closes the transport before it opens.
TEST(Process, AStdioTransportClosedBeforeItOpensStartsNothing) {
  // The command would run for 1000 seconds, so a process started by mistake is still there when
  // its pid is read.
  StdioOptions o;
  o.command = "sleep";
  o.args = {"1000"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.log_name = "closed-first";
  o.stop_grace_ms = 100;
  auto t = make_stdio_transport(o);
  t->close();
  auto opened = t->open([](Json) {}, [](const std::string&) {});
  const pid_t started = t->pid();
  // The pid must be positive before it is used: kill with 0 would signal the test's own process
  // group, and with -1 every process it may signal.
  if (started > 0) ::kill(started, SIGKILL);  // else the transport's end waits for it forever
  EXPECT_FALSE(opened);
  EXPECT_EQ(opened.kind, common::ErrorKind::closed);
  EXPECT_LE(started, 0) << "a process was started after the close";
}

// The log is rotated once past 1 MiB, counting what the file held when it was opened.
TEST(LogFile, IsRotatedPastOneMebibyteCountingWhatItHeldAtTheStart) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("vexal-bridge-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "mcp-bridge.log", old = dir / "mcp-bridge.log.1";
  // The stream is a temporary, closed at the end of this statement, so all of the bytes are on
  // disk before the log is opened and its size is taken.
  std::ofstream(log) << std::string((1 << 20) + 1, 'x');
  open_log_file(dir.string());
  common::log::info("first");  // the file was past the limit already: this line starts a new one
  EXPECT_TRUE(fs::exists(old));
  // The size is exactly what was written above, which shows that the rotation came before the new
  // line and not after it.
  EXPECT_EQ(fs::file_size(old), (1u << 20) + 1);
  EXPECT_GT(fs::file_size(log), 0u);
  // Removed so that its presence after the loop can only come from a second rotation.
  fs::remove(old);
  const std::string line(1000, 'y');
  // 1100 lines of 1000 characters make at least 1,100,000 bytes, past the 1,048,576 of the limit.
  // The rotation falls near the end of the loop, so the current file holds only the last lines and
  // stays well under 200 KiB.
  for (int i = 0; i < 1100; ++i) common::log::info(line);
  // The log is shared by the whole process. The sink is taken out before the folder is removed, so
  // later tests do not log into a deleted file.
  common::log::set_sink({});
  EXPECT_TRUE(fs::exists(old)) << "1.1 MB of lines were never rotated";
  EXPECT_LT(fs::file_size(log), 200u * 1024);
  fs::remove_all(dir);
}

// The version is compared as a number: 1.0 equals 1 and is accepted, while the string "1", null,
// another number or no version makes the file invalid.
TEST(ServerConfig, StoredFileOfAnyShapeIsCheckedWithoutThrowing) {
  const std::string entry = R"({"id":"a","name":"A","type":"stdio","command":"c","args":[],"url":"","enabled":true})";
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"version":1,"servers":[)" + entry + "]}", true},
      {R"({"version":1.0,"servers":[]})", true},
      {R"({"version":"1","servers":[]})", false},
      {R"({"version":null,"servers":[]})", false},
      {R"({"version":2,"servers":[]})", false},
      {R"({"servers":[]})", false},
  };
  for (const auto& c : cases) {
    // EXPECT_NO_THROW lets the test go on after a throw, so the value needs a defined state for
    // the check that follows.
    bool valid = false;
    EXPECT_NO_THROW(valid = valid_servers_file(Json::parse(c.text))) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

// An error object is the server's own: members of any type describe it, never throw.
TEST(PeerJson, AnErrorOfAnyShapeIsDescribed) {
  // A code that is absent reads as "?" and a message that is not a string as empty. The flag
  // "unreadable" counts only as a boolean true, and "exchange" only with a value that is known:
  // "not-sent" lets the message stand alone, while "something else" gives the ordinary form.
  struct Case {
    const char* error;
    const char* text;
  } cases[] = {
      {R"({"code":-32602,"message":"bad"})", "MCP error -32602: bad"},
      {R"({"code":1,"message":5})", "MCP error 1: "},
      {R"({"message":"m","data":{"unreadable":"yes"}})", "MCP error ?: m"},
      {R"({"message":7,"data":{"unreadable":true}})", "sent an answer the bridge cannot read: "},
      {R"("just text")", "MCP error ?: "},
      // The failures the HTTP transports give a request say what happened in their own words.
      {R"({"code":-32000,"message":"cannot reach http://h/mcp: Connection","data":{"exchange":"not-sent"}})",
       "cannot reach http://h/mcp: Connection"},
      {R"({"code":-32000,"message":"m","data":{"exchange":"something else","httpStatus":"x"}})", "MCP error -32000: m"},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_NO_THROW(text = ServerEntry::describe_error(Json::parse(c.error))) << c.error;
    EXPECT_EQ(text, c.text) << c.error;
  }
}

TEST(PeerJson, MembersAreReadByType) {
  // The value of "big" is the largest unsigned 64-bit number, one that a signed 64-bit integer
  // cannot hold. It must read as no value, as must the float, and not as a wrapped or cut number.
  const Json j = Json::parse(R"({"s":"x","b":true,"n":7,"big":18446744073709551615,"f":5.5e63,"o":{}})");
  EXPECT_EQ(string_member(j, "s"), "x");
  EXPECT_EQ(string_member(j, "n", "none"), "none");
  // Asking an array for a named member gives the fallback too; the reader checks the container's
  // type before it looks inside.
  EXPECT_EQ(string_member(Json::array({1}), "s", "none"), "none");
  EXPECT_TRUE(bool_member(j, "b", false));
  EXPECT_FALSE(bool_member(j, "s", false));
  EXPECT_EQ(integer_member(j, "n"), 7);
  EXPECT_EQ(integer_member(j, "big"), std::nullopt);
  EXPECT_EQ(integer_member(j, "f"), std::nullopt);
  EXPECT_EQ(integer_member(j, "missing"), std::nullopt);
}

class StoreTest : public ::testing::Test {
 protected:
  // The tests of this class share one path within a process, so each relies on TearDown having
  // removed what the one before it left.
  fs::path dir = fs::temp_directory_path() / ("vexal-store-" + std::to_string(::getpid()));
  // A link inside is removed as a link and is not followed; a folder that was never made is no
  // error.
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(StoreTest, WritesPrivateFilesAndSetsCorruptOnesAside) {
  // Neither level exists yet, so the call has to create the parent as well.
  fs::path state = dir / "a" / ".vexal-ide";
  auto made = store::ensure_private_dir(state.string());
  ASSERT_TRUE(made) << made.error;
  struct stat st {};
  ::stat(state.c_str(), &st);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::path file = state / "x.json";
  auto written = store::write_file_atomic(file.string(), "{\"k\":1}");
  ASSERT_TRUE(written) << written.error;
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto any = [](const Json&) { return true; };
  Json out;
  // The plus turns the lambda, which captures nothing, into a plain function pointer.
  EXPECT_EQ(store::load_json(file.string(), out, +any), store::LoadResult::Loaded);
  EXPECT_EQ(out["k"], 1);
  EXPECT_EQ(store::load_json((state / "none.json").string(), out, +any), store::LoadResult::Missing);

  // Overwrites the good file in place; the temporary stream is closed, and the text written out,
  // before the load below.
  std::ofstream(file) << "{broken";
  EXPECT_EQ(store::load_json(file.string(), out, +any), store::LoadResult::SetAside);
  // The unreadable file is moved, not copied: its name is free for a new one, and its bytes
  // survive under the added suffix.
  EXPECT_FALSE(fs::exists(file));
  std::ifstream copy(state / "x.json.unreadable");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "{broken");

  // A file where the folder should be is reported, not written through.
  std::ofstream(dir / "plain") << "x";
  auto in_the_way = store::ensure_private_dir((dir / "plain").string());
  EXPECT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.kind, common::ErrorKind::refused) << in_the_way.error;
  // The parent is a regular file, so nothing can be created below it. That is a failed write, of
  // kind io, where the folder check above gives refused.
  auto through = store::write_file_atomic((dir / "plain" / "y.json").string(), "{}");
  EXPECT_FALSE(through);
  EXPECT_EQ(through.kind, common::ErrorKind::io);
}

// The state folder may be a link the user made (as the desktop program's may): followed to a
// private folder, refused to one anyone may write, where the servers' commands could be swapped.
TEST_F(StoreTest, AStateFolderLinkIsFollowedOnlyToAFolderOthersCannotWrite) {
  fs::path target = dir / "synced", state = dir / "home" / ".vexal-ide";
  fs::create_directories(target);
  // The link's parent must exist before the link can be made; the link itself takes the place of
  // the state folder.
  fs::create_directories(state.parent_path());
  fs::create_directory_symlink(target, state);
  auto made = store::ensure_private_dir(state.string());
  ASSERT_TRUE(made) << made.error;
  auto written = store::write_file_atomic((state / "x.json").string(), "{}");
  ASSERT_TRUE(written) << written.error;
  // Looks in the target and not through the link, which proves that the write went to the folder
  // behind it and did not replace the link.
  EXPECT_TRUE(fs::is_regular_file(target / "x.json"));

  // The same link was accepted a moment ago: the permissions are examined at each call, so a
  // folder opened to everyone later is refused.
  fs::permissions(target, fs::perms::all);
  auto refused = store::ensure_private_dir(state.string());
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.kind, common::ErrorKind::refused);
  // The text names both the link and the folder it leads to, since the permissions to change are
  // those of the second.
  EXPECT_EQ(refused.error, state.string() + " is not used: the folder its link leads to, " + target.string() +
                               ", can be written by everyone");
}
