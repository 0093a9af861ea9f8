// The command path below the web view: the access list, the argument reader
// and router texts, the file-system scope and the channel's JSON repairs.
#include "shell/channel.h"
#include "common/json_strict.h"
#include "lib/app_context.h"
#include "lib/chat_history.h"
#include "lib/router.h"
#include "lib/setup.h"
#include "shell/access.h"
#include "shell/args.h"
#include "shell/fs_scope.h"
#include "shell/host.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace vexal::ide::generated_fixture {
// Declared here by hand; the Router fixture passes the table it returns to build_app_context when
// it makes its host.
shell::PageFileTable page_file_table();
}

namespace {

namespace fs = std::filesystem;
using vexal::common::CommandResult;
using vexal::ide::shell::InvokeCall;

// Collects the one answer of a call, from whichever thread gives it.
struct Answer {
  // Guards result and count, which the responder's callback may write on a worker thread while the
  // test thread sleeps in wait().
  std::mutex m;
  std::condition_variable cv;
  std::optional<vexal::common::CommandResult> result;
  // Counts deliveries as well as keeping the latest, so a second answer shows up even if its
  // content looks right.
  int count = 0;

  // The callback captures this, so the Answer has to stay alive until its answer has come; call()
  // and save() keep it on their stack and return only after wait(). The second argument runs
  // whatever function it is given at once on the calling thread, so no event loop is needed, and
  // the third always returns true.
  vexal::ide::shell::Responder responder() {
    return vexal::ide::shell::Responder(
        [this](const vexal::common::CommandResult& r) {
          std::lock_guard lock(m);
          result = r;
          ++count;
          // Notifying while the lock is held keeps wait() from returning, and its caller from
          // destroying cv, before notify_all has finished with it.
          cv.notify_all();
        },
        [](std::function<void()> f) { f(); }, [] { return true; });
  }
  vexal::common::CommandResult wait() {
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so an answer given earlier, for instance inline on
    // this same thread, is seen at once. The ten seconds turn a lost answer into a test failure
    // instead of a hang.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return result.has_value(); });
    EXPECT_TRUE(result.has_value());
    return result.value_or(vexal::common::CommandResult::failure("no answer"));
  }
};

// A test in a temporary home of its own.
class InTempHome : public ::testing::Test {
 protected:
  // Members are built in declaration order, so temp_ has to stay above root_, which reads from it.
  // Both also exist before a derived fixture's own members, so the temporary home is in place when
  // Router builds its host.
  vexal::ide::test::TempHome temp_;
  const fs::path root_ = temp_.root();
};

const vexal::ide::shell::AccessList& builtin() {
  // Parsed once, on first use, and shared by the tests that ask for it; it is const, so no test
  // can change it for the next.
  static const auto list = vexal::ide::shell::parse_access_list(vexal::ide::shell::builtin_access_list_json());
  return list;
}

const vexal::ide::shell::CallOrigin kLocal{true, "vexal://localhost/"};

// ---------------------------------------------------------------- access list

TEST(AccessList, HoldsTheResolvedListOfWindowMain) {
  const auto& list = builtin();
  EXPECT_TRUE(list.denied.empty());
  EXPECT_TRUE(list.has_app_manifest);
  // Stops here if scope 1 is absent, because the at() call below would throw. Scope 1 is the
  // number that the spawn entry further down refers to.
  ASSERT_EQ(list.command_scopes.count(1), 1u);
  // Compares the dumped text, which has no spaces and has its keys in sorted order, so name comes
  // before sidecar whatever the order in the source list.
  EXPECT_EQ(list.command_scopes.at(1).allow.at(0).dump(), R"({"name":"binaries/vexal-mcp-bridge","sidecar":true})");
  EXPECT_EQ(list.allowed.at("plugin:shell|spawn").at(0).scope, 1u);
  EXPECT_TRUE(list.global_scopes.at("fs").allow.empty());
}

struct AccessCase {
  const char* command;
  const char* window;
  bool local;
  const char* error;  // nullptr: passes
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// AccessCase. Without it a failing row would be shown as the raw bytes of its pointers.
void PrintTo(const AccessCase& c, std::ostream* os) { *os << '"' << c.command << "\" from " << c.window; }

class AccessCheck : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessCheck, PassesOrRefusesWithTheNameAsSent) {
  const AccessCase& c = GetParam();
  // The flag and the URL are set together, so a row that is not local also carries a foreign
  // page's address.
  vexal::ide::shell::CallOrigin origin{c.local, c.local ? "vexal://localhost/" : "https://example.com/"};
  auto d = vexal::ide::shell::check_access(builtin(), c.command, c.window, c.window, origin);
  if (!c.error) {
    EXPECT_TRUE(d.allowed) << d.error;
    // A pass has to bring at least one entry with it, not just the flag.
    EXPECT_FALSE(d.entries.empty());
  } else {
    EXPECT_FALSE(d.allowed);
    // The name is echoed untouched: "minimize_window " with its trailing space gives two spaces
    // before "not", so trimming or changing case anywhere on the way would break the match.
    EXPECT_EQ(d.error, c.error);
  }
}

// The refusals cover plugin commands, names that differ in case or by one space, a foreign origin
// and a window other than main. All of them get the same form of text, so the message doesn't tell
// whether the name, the origin or the window was the reason.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessCheck,
    ::testing::Values(
        AccessCase{"list_workspace_dir", "main", true, nullptr},
        AccessCase{"read_workspace_file", "main", true, nullptr},
        AccessCase{"write_workspace_file", "main", true, nullptr},
        AccessCase{"get_bridge_token", "main", true, nullptr}, AccessCase{"plugin:window|close", "main", true, nullptr},
        AccessCase{"plugin:fs|read_dir", "main", true, nullptr},
        AccessCase{"plugin:window|title", "main", true, nullptr},
        AccessCase{"plugin:window|set_size", "main", true, "Command plugin:window|set_size not allowed by ACL"},
        AccessCase{"plugin:fs|remove", "main", true, "Command plugin:fs|remove not allowed by ACL"},
        AccessCase{"plugin:shell|execute", "main", true, "Command plugin:shell|execute not allowed by ACL"},
        AccessCase{"Minimize_window", "main", true, "Command Minimize_window not allowed by ACL"},
        AccessCase{"minimize_window ", "main", true, "Command minimize_window  not allowed by ACL"},
        AccessCase{" minimize_window", "main", true, "Command  minimize_window not allowed by ACL"},
        AccessCase{"minimize_window", "main", false, "Command minimize_window not allowed by ACL"},
        AccessCase{"minimize_window", "other", true, "Command minimize_window not allowed by ACL"}));

TEST(AccessList, OriginsThatCountAsTheApp) {
  using vexal::ide::shell::classify_origin;
  EXPECT_TRUE(classify_origin("vexal://localhost/", "vexal://localhost").local);
  // The path and the query play no part in the decision.
  EXPECT_TRUE(classify_origin("vexal://localhost/index.html?x", "vexal://localhost").local);
  EXPECT_TRUE(classify_origin("vexal://vexal.localhost/", "vexal://localhost").local);
  // As text this begins with the app's own origin, so a plain prefix comparison would let it in.
  // The host has to match as a whole.
  EXPECT_FALSE(classify_origin("vexal://localhost.evil/", "vexal://localhost").local);
  EXPECT_FALSE(classify_origin("https://example.com/", "vexal://localhost").local);
  // The development server counts only when a development build names it.
  EXPECT_FALSE(classify_origin("http://127.0.0.1:1421/", "vexal://localhost").local);
  EXPECT_TRUE(classify_origin("http://127.0.0.1:1421/", "vexal://localhost", "http://127.0.0.1:1421/").local);
}

// The command is allowed for windows "*" and denied for main. So main is refused although the
// wildcard covers it, while w2 passes, which shows that a denial reaches only the windows it
// lists.
TEST(AccessList, DeniedEntriesWin) {
  auto list = vexal::ide::shell::parse_access_list(R"({
      "allowed": {"close_window": [{"origin": "local", "windows": ["*"]}]},
      "denied": {"close_window": [{"origin": "local", "windows": ["main"]}]},
      "hasAppManifest": true})");
  EXPECT_FALSE(vexal::ide::shell::check_access(list, "close_window", "main", "main", kLocal).allowed);
  EXPECT_TRUE(vexal::ide::shell::check_access(list, "close_window", "w2", "w2", kLocal).allowed);
}

// ---------------------------------------------------------- argument reader

struct ArgCase {
  // Selects which ArgReader method the row runs; the key is k in every row.
  const char* kind;
  const char* args;   // JSON text, or "BYTES"
  const char* error;  // nullptr: read
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.kind << " " << c.args; }

class ArgKinds : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgKinds, ExactTexts) {
  const ArgCase& c = GetParam();
  InvokeCall call;
  call.command = "cmd";
  if (std::string(c.args) == "BYTES") {
    call.is_bytes = true;
    // Leaves args as JSON null, so a bytes call has no object to look keys up in.
    call.args = nullptr;
  } else {
    call.args = nlohmann::json::parse(c.args);
  }
  vexal::ide::shell::ArgReader r(call);
  std::string s;
  std::optional<std::string> os;
  std::optional<std::uint64_t> ou;
  nlohmann::json j;
  std::uint64_t n = 0;
  std::vector<std::string> v;
  const std::string kind = c.kind;
  // Exactly one method runs. Any kind not named in the chain falls through to list(), so a new
  // kind needs a branch of its own or its rows would quietly test list().
  bool ok = kind == "string"     ? r.string("k", s)
            : kind == "optional" ? r.optional_string("k", os)
            : kind == "unsigned" ? r.optional_unsigned("k", ou)
            : kind == "any"      ? r.any("k", j)
            : kind == "count"    ? r.count("k", n)
            : kind == "strings"  ? r.strings("k", v)
                                 : r.list("k", j);
  if (!c.error) {
    EXPECT_TRUE(ok) << r.error();
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The key k and the command cmd are written into both texts, so they fit only rows run through
// ExactTexts, which uses those two names.
#define MISSING "invalid args `k` for command `cmd`: command cmd missing required key k"
#define BYTES \
  "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC call used a bytes payload"
// The rows mark where the kinds differ. An absent key passes for optional and unsigned but not for
// string, any, list or count; null passes for optional, unsigned and any. Arguments that are an
// array, such as [1], count as a missing key. count takes 2000.0 as whole and calls -1 an invalid
// value, while unsigned calls -1 an invalid type. A bytes payload is an error even for optional,
// which would accept a missing key.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgKinds,
    ::testing::Values(
        ArgCase{"string", R"({"k":"v","extra":1})", nullptr}, ArgCase{"string", "{}", MISSING},
        ArgCase{"string", R"({"k":null})", "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
        ArgCase{"string", R"({"k":5})",
                "invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string"},
        ArgCase{"string", R"({"k":true})",
                "invalid args `k` for command `cmd`: invalid type: boolean `true`, expected a string"},
        ArgCase{"string", "BYTES", BYTES}, ArgCase{"string", "[1]", MISSING},
        ArgCase{"optional", R"({"k":"v"})", nullptr}, ArgCase{"optional", "{}", nullptr},
        ArgCase{"optional", R"({"k":null})", nullptr},
        ArgCase{"optional", R"({"k":1.5})",
                "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected a string"},
        ArgCase{"optional", "BYTES", BYTES}, ArgCase{"any", R"({"k":null})", nullptr},
        ArgCase{"any", R"({"k":{"a":[1]}})", nullptr}, ArgCase{"any", "{}", MISSING}, ArgCase{"any", "BYTES", BYTES},
        ArgCase{"list", R"({"k":[1,"a",null]})", nullptr}, ArgCase{"list", "{}", MISSING},
        ArgCase{"list", R"({"k":null})", "invalid args `k` for command `cmd`: invalid type: null, expected a sequence"},
        ArgCase{"list", R"({"k":{"a":1}})",
                "invalid args `k` for command `cmd`: invalid type: map, expected a sequence"},
        ArgCase{"list", R"({"k":"x"})",
                "invalid args `k` for command `cmd`: invalid type: string \"x\", expected a sequence"},
        ArgCase{"list", "BYTES", BYTES}, ArgCase{"count", R"({"k":2000})", nullptr},
        ArgCase{"count", R"({"k":0})", nullptr}, ArgCase{"count", R"({"k":2000.0})", nullptr},
        ArgCase{"count", R"({"k":-1})",
                "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected a whole number from 0 up"},
        ArgCase{
            "count", R"({"k":2.5})",
            "invalid args `k` for command `cmd`: invalid value: floating point `2.5`, expected a whole number from 0 "
            "up"},
        ArgCase{"count", R"({"k":"5"})",
                "invalid args `k` for command `cmd`: invalid type: string \"5\", expected a whole number from 0 up"},
        ArgCase{"count", "{}", MISSING}, ArgCase{"strings", R"({"k":["a","b"]})", nullptr},
        ArgCase{"strings", R"({"k":[]})", nullptr},
        ArgCase{"strings", R"({"k":["a",1]})",
                "invalid args `k` for command `cmd`: invalid type: integer `1`, expected a string in the sequence"},
        ArgCase{"strings", R"({"k":"x"})",
                "invalid args `k` for command `cmd`: invalid type: string \"x\", expected a sequence"},
        ArgCase{"unsigned", R"({"k":3})", nullptr}, ArgCase{"unsigned", "{}", nullptr},
        ArgCase{"unsigned", R"({"k":null})", nullptr},
        ArgCase{"unsigned", R"({"k":-1})",
                "invalid args `k` for command `cmd`: invalid type: integer `-1`, expected an unsigned integer"},
        ArgCase{"unsigned", R"({"k":1.5})",
                "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected an unsigned integer"},
        ArgCase{"unsigned", "BYTES", BYTES}));

// A bytes call's headers read like arguments.
TEST(ArgKinds, HeadersOfABytesCall) {
  InvokeCall call;
  call.command = "cmd";
  call.is_bytes = true;
  const nlohmann::json headers = {{"k", "v"}, {"n", 2}};
  // Passing the headers is what makes a bytes call readable by name; without them, string() gives
  // the bytes payload error seen in the table above.
  vexal::ide::shell::ArgReader r(call, headers);
  std::string s;
  std::optional<std::uint64_t> n;
  // The && stops at the first failed read, so r.error() in the message belongs to that read.
  EXPECT_TRUE(r.string("k", s) && r.optional_unsigned("n", n)) << r.error();
  EXPECT_EQ(s, "v");
  EXPECT_EQ(n, 2u);
  // With headers present, a name that isn't among them gives the ordinary missing key text, not
  // the one about a bytes payload.
  EXPECT_FALSE(r.string("missing", s));
  EXPECT_EQ(r.error(), "invalid args `missing` for command `cmd`: command cmd missing required key missing");
}

class Router : public InTempHome {
 protected:
  // Runs one command as window main and blocks until its answer comes, whichever thread gives it.
  // args_json must be valid JSON, because it is parsed here, before the handler sees it; save()
  // below sends raw text instead.
  vexal::common::CommandResult call(const std::string& command, const char* args_json) {
    Answer answer;
    InvokeCall c;
    c.command = command;
    c.args = nlohmann::json::parse(args_json);
    c.window_label = "main";
    c.host = host_.get();
    c.respond = answer.responder();
    // The return value says only that the name was recognised. A bad argument still returns true
    // and reports its error through the responder.
    EXPECT_TRUE(vexal::ide::app_invoke_handler(c));
    return answer.wait();
  }
  // GoogleTest builds a new fixture for each test, so state put into one host, such as the bridge
  // token, doesn't reach the next test.
  std::unique_ptr<vexal::ide::shell::Host> host_ = vexal::ide::shell::Host::detached(
      vexal::ide::build_app_context(vexal::ide::generated_fixture::page_file_table()));
};

// The first two rows pin the order: {} lacks both sessionId and title and the text names
// sessionId; once sessionId is given, it names title. Reading the arguments in another order would
// change the first text.
TEST_F(Router, FirstFailingArgumentInDeclaredOrderAndNothingTouched) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"set_chat_title", "{}",
       "invalid args `sessionId` for command `set_chat_title`: command set_chat_title missing required key sessionId"},
      {"set_chat_title", R"({"sessionId":"s"})",
       "invalid args `title` for command `set_chat_title`: command set_chat_title missing required key title"},
      {"set_chat_project", R"({"sessionId":"s","projectName":"p","projectPath":3})",
       "invalid args `projectPath` for command `set_chat_project`: invalid type: integer `3`, expected a string"},
      {"write_chat_history", R"({"sessionId":"s","messages":{}})",
       "invalid args `messages` for command `write_chat_history`: invalid type: map, expected a sequence"},
      {"write_ide_session", R"({"token":"t"})",
       "invalid args `user` for command `write_ide_session`: command write_ide_session missing required key user"},
      {"list_workspace_tree", R"({"path":"/","limit":-5,"skipFolders":[]})",
       "invalid args `limit` for command `list_workspace_tree`: invalid value: integer `-5`, expected a whole number "
       "from 0 up"},
      {"list_workspace_tree", R"({"path":"/","limit":5})",
       "invalid args `skipFolders` for command `list_workspace_tree`: command list_workspace_tree missing required key "
       "skipFolders"},
      {"read_workspace_file", R"({"path":7})",
       "invalid args `path` for command `read_workspace_file`: invalid type: integer `7`, expected a string"},
      {"execute_shell_command", R"({"cwd":"/"})",
       "invalid args `command` for command `execute_shell_command`: command execute_shell_command missing required "
       "key command"},
  };
  for (const auto& c : cases) {
    vexal::common::CommandResult r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error, c.error);
  }
  // Checked once after all rows. Several of them are write commands, so even an empty store folder
  // would show that a handler began work before it had read all its arguments.
  EXPECT_FALSE(fs::exists(root_ / "data" / "vexal-ide")) << "an argument error wrote a store";
  EXPECT_FALSE(fs::exists(temp_.home() / ".vexal-ide"));
}

// The page's saves: the list as bytes, the session and "keep" in the headers.
TEST_F(Router, AChatSaveAsBytes) {
  // The counterpart of call() for a bytes payload. The body isn't parsed here, so broken text such
  // as "[1" reaches the handler as it is.
  auto save = [&](const std::string& bytes, const nlohmann::json& headers) {
    Answer answer;
    InvokeCall c;
    c.command = "write_chat_history";
    c.is_bytes = true;
    c.bytes = bytes;
    c.headers = headers;
    c.host = host_.get();
    c.respond = answer.responder();
    EXPECT_TRUE(vexal::ide::app_invoke_handler(c));
    return answer.wait();
  };
  const std::string refused(vexal::ide::chat_history::kKeptListRefused);
  const std::string emoji = "[{\"a\":\"\xF0\x9F\x98\x80\",\"b\":1}]";
  const std::string replaced = "[\"\xEF\xBF\xBD\"]";  // a lone surrogate becomes U+FFFD
  // The rows share one file and build on each other, so their order matters. The first stores one
  // entry; keep 1 with [2] keeps that entry and appends 2. Next, a lone surrogate sent with keep 2
  // is refused and the file stays, while the same body without keep replaces the whole list. Now
  // one entry is left, so keep 5 asks for more than there is and is refused.
  struct Case {
    const char* bytes;
    nlohmann::json headers;
    std::string error;   // empty: stored
    std::string stored;  // the file after the call
  } cases[] = {
      {R"([{"b":1,"a":"\ud83d\ude00"}])", {{"sessionId", "s"}}, "", emoji},
      {"[2]", {{"sessionId", "s"}, {"keep", 1}}, "", emoji.substr(0, emoji.size() - 1) + ",2]"},
      {R"(["\ud800"])", {{"sessionId", "s"}, {"keep", 2}}, refused, emoji.substr(0, emoji.size() - 1) + ",2]"},
      {R"(["\ud800"])", {{"sessionId", "s"}}, "", replaced},
      {"[]", {{"sessionId", "s"}, {"keep", 5}}, refused, replaced},
      {"[]", nlohmann::json::object(),
       "invalid args `sessionId` for command `write_chat_history`: command write_chat_history missing required key "
       "sessionId",
       replaced},
      {"[]",
       {{"sessionId", "s"}, {"keep", "1"}},
       "invalid args `keep` for command `write_chat_history`: invalid type: string \"1\", expected an unsigned integer",
       replaced},
      {"{}",
       {{"sessionId", "s"}},
       "invalid args `messages` for command `write_chat_history`: invalid type: map, expected a sequence",
       replaced},
  };
  const fs::path file = root_ / "data" / "vexal-ide" / "chat-history" / "s.json";
  for (const auto& c : cases) {
    vexal::common::CommandResult r = save(c.bytes, c.headers);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok) << c.bytes;
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_TRUE(r.ok) << c.bytes << ": " << r.error;
    }
    // Read after refused saves too, so a save that fails after truncating or changing the file is
    // caught. A missing file would read as an empty string.
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.stored) << c.bytes;
  }
  EXPECT_FALSE(save("[1", {{"sessionId", "s"}}).ok);
}

TEST_F(Router, OptionalAndAnyArgumentsAcceptNull) {
  EXPECT_TRUE(call("set_chat_project", R"({"sessionId":"s","projectName":"p","projectPath":null})").ok);
  // Leaving projectPath out works like sending null, and the unknown key extra is ignored.
  EXPECT_TRUE(call("set_chat_project", R"({"sessionId":"s","projectName":"p","extra":[1]})").ok);
  // user is required, as the row with only a token shows above, but an explicit null counts as
  // given and comes back as null when the session is read.
  EXPECT_TRUE(call("write_ide_session", R"({"token":"t","user":null})").ok);
  vexal::common::CommandResult back = call("read_ide_session", "{}");
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.json, R"({"token":"t","user":null})");
}

TEST_F(Router, UnknownNamesAreNotHandled) {
  // Built by hand, without host or responder, because call() expects the handler to return true
  // and would then wait ten seconds for an answer that never comes.
  InvokeCall c;
  c.command = "Close_window";
  EXPECT_FALSE(vexal::ide::app_invoke_handler(c));
}

TEST_F(Router, BridgeTokenFromTheStateOrTheMissingStateText) {
  // This has to run before the put() below: once the token is in the host's state, the error can
  // no longer be provoked.
  vexal::common::CommandResult missing = call("get_bridge_token", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("`state`"), std::string::npos);
  EXPECT_NE(missing.error.find("`get_bridge_token`"), std::string::npos);
  host_->state().put(vexal::ide::BridgeToken{std::string(64, 'a')});
  // The answer is JSON, so the token comes back inside quotes.
  EXPECT_EQ(call("get_bridge_token", "{}").json, "\"" + std::string(64, 'a') + "\"");
}

TEST_F(Router, DefaultWorkspaceIsTheWorkingFolderLossyOrNull) {
  // The working folder belongs to the whole process, so it is saved here and restored at the end;
  // otherwise later tests would run from a deleted folder.
  const fs::path before = fs::current_path();
  // The byte 0xff is not valid UTF-8, so this name can't be put into JSON unchanged. The expected
  // answer has the three bytes of U+FFFD in its place.
  const fs::path odd = root_ / "caf\xff";
  fs::create_directory(odd);
  ASSERT_EQ(chdir(odd.c_str()), 0);
  vexal::common::CommandResult r = call("get_default_workspace", "{}");
  EXPECT_EQ(r.json, nlohmann::json((root_ / "caf\xef\xbf\xbd").string()).dump());
  // Linux lets a process remove the folder it stands in; asking for the current path then fails.
  // The command answers that with a successful null, not with an error.
  fs::remove(odd);
  vexal::common::CommandResult gone = call("get_default_workspace", "{}");
  EXPECT_TRUE(gone.ok);
  EXPECT_EQ(gone.json, "null");
  ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST_F(Router, TaskCommandsAnswerFromTheirThreads) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(root_ / "a.txt") << "hello";
  // The path is pasted into the JSON text without escaping, so the temporary root must not contain
  // a quote or a backslash.
  vexal::common::CommandResult r =
      call("read_workspace_file", (R"({"path":")" + (root_ / "a.txt").string() + "\"}").c_str());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(nlohmann::json::parse(r.json)["content"], "hello");
  std::filesystem::create_directories(root_ / "tree" / "x");
  std::ofstream(root_ / "tree" / "b.txt") << "";
  vexal::common::CommandResult tree =
      call("list_workspace_tree",
           (R"({"path":")" + (root_ / "tree").string() + R"(","limit":2000,"skipFolders":["x"]})").c_str());
  ASSERT_TRUE(tree.ok) << tree.error;
  const auto folders = nlohmann::json::parse(tree.json)["folders"];
  ASSERT_EQ(folders.size(), 1u) << tree.json;  // the skipped folder is not entered
  // The two entries are b.txt and x: a skipped folder is still listed in its parent.
  EXPECT_EQ(folders[0]["entries"].size(), 2u) << tree.json;
  // printf adds no newline, so stdout can be compared with exactly "hi". The null cwd has to be
  // accepted as well.
  vexal::common::CommandResult sh = call("execute_shell_command", R"({"command":"printf hi","cwd":null})");
  ASSERT_TRUE(sh.ok) << sh.error;
  EXPECT_EQ(nlohmann::json::parse(sh.json)["stdout"], "hi");
}

// The page turns the close guard of its own window on and off; nothing else.
TEST_F(Router, CloseGuardFollowsThePageAndChecksItsArgument) {
  // The refused rows come while the guard is on, so a handler that cleared it on a bad argument
  // would fail their guarded_after check.
  struct Case {
    const char* args;
    const char* error;  // nullptr: accepted
    bool guarded_after;
  } cases[] = {
      {R"({"enabled":true})", nullptr, true},
      {R"({"enabled":"no"})",
       "invalid args `enabled` for command `set_close_guard`: invalid type: string \"no\", expected a boolean", true},
      {"{}",
       "invalid args `enabled` for command `set_close_guard`: command set_close_guard missing required key enabled",
       true},
      {R"({"enabled":false})", nullptr, false},
  };
  EXPECT_FALSE(host_->close_guard().guarded("main"));
  for (const auto& c : cases) {
    vexal::common::CommandResult r = call("set_close_guard", c.args);
    EXPECT_EQ(r.ok, c.error == nullptr) << c.args;
    if (c.error) {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(host_->close_guard().guarded("main"), c.guarded_after) << c.args;
    // call() always sends window_label main, so only that window's guard may move.
    EXPECT_FALSE(host_->close_guard().guarded("other")) << "another window's guard moved";
  }
}

// A write of the page is counted until it is done; the end of the program waits
// for such writes, a bounded time.
TEST_F(Router, PendingWritesCountAWriteUntilItIsDone) {
  auto& writes = host_->pending_writes();
  // Nothing is held yet, so even a wait of zero milliseconds succeeds.
  EXPECT_TRUE(writes.wait_idle(std::chrono::milliseconds(0)));
  {
    // hold() returns a handle that can be copied; the write stays counted until the last copy is
    // released. Resetting held alone therefore leaves it pending, and the 50 ms wait has to run
    // out.
    auto held = writes.hold();
    auto copy = held;
    held.reset();
    EXPECT_FALSE(writes.wait_idle(std::chrono::milliseconds(50))) << "a copy still holds the write";
    // The handle is moved, not copied: a copy left on this thread would keep the write counted and
    // the wait below would time out. The lambda must be mutable because reset() changes the
    // captured handle.
    std::thread done([copy = std::move(copy)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      copy.reset();
    });
    EXPECT_TRUE(writes.wait_idle(std::chrono::seconds(10)));
    // Joined before the thread object goes out of scope, since destroying a joinable std::thread
    // ends the program.
    done.join();
  }
  const std::string file = (root_ / "saved.txt").string();
  vexal::common::CommandResult r =
      call("write_workspace_file", (R"({"content":"text","path":")" + file + R"("})").c_str());
  ASSERT_TRUE(r.ok) << r.error;
  // Waits with a limit instead of asking once, so the test doesn't depend on whether the hold ends
  // before or after the answer is given.
  EXPECT_TRUE(writes.wait_idle(std::chrono::seconds(10)));
}

TEST(Envelope, OkAndErrorForms) {
  // The expected texts have their keys in sorted order, so error stands before ok and ok before
  // value.
  EXPECT_EQ(vexal::ide::shell::envelope(vexal::common::CommandResult::null_value()), R"({"ok":true,"value":null})");
  // The result's JSON text goes in as a value, not as a quoted string; an error message, in
  // contrast, is quoted and escaped.
  EXPECT_EQ(vexal::ide::shell::envelope(vexal::common::CommandResult::success(R"({"a":1})")),
            R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(vexal::ide::shell::envelope(vexal::common::CommandResult::failure("bad \"x\"")),
            R"({"error":"bad \"x\"","ok":false})");
}

TEST(Responder, AnswersOnce) {
  Answer a;
  auto r = a.responder();
  r(vexal::common::CommandResult::null_value());
  r(vexal::common::CommandResult::failure("late"));
  // No wait() is needed: the responder was built to run its functions inline, so both calls are
  // finished by now. The late failure must neither be counted nor replace the first result.
  EXPECT_EQ(a.count, 1);
  EXPECT_TRUE(a.result->ok);
}

// ------------------------------------------------------------ JSON repairs

TEST(LoneSurrogates, BecomeReplacementCharacters) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"m":"a\ud800b"})", R"({"m":"a\ufffdb"})"},         {R"({"m":"\udc00"})", R"({"m":"\ufffd"})"},
      {R"({"m":"\ud83d\ude00"})", R"({"m":"\ud83d\ude00"})"}, {R"({"m":"\\ud800"})", R"({"m":"\\ud800"})"},
      {R"({"m":"\ud800\u0041"})", R"({"m":"\ufffd\u0041"})"}, {R"({"\ud800":1})", R"({"\ufffd":1})"},
  };
  for (const auto& c : cases) {
    const std::string fixed = vexal::ide::shell::replace_lone_surrogate_escapes(c.in);
    EXPECT_EQ(fixed, c.out) << c.in;
    EXPECT_TRUE(vexal::common::json::parse_strict(fixed)) << fixed;
  }
}

TEST(Nesting, DeepArgumentsAreRefusedByTheReader) {
  std::string deep = "{\"messages\":";
  // The brackets balance, so the text is well-formed JSON and its depth of 5000 arrays is the only
  // ground for refusing it.
  for (int i = 0; i < 5000; ++i) deep += '[';
  for (int i = 0; i < 5000; ++i) deep += ']';
  deep += '}';
  auto parsed = vexal::common::json::parse_strict(deep);
  EXPECT_FALSE(parsed);
  EXPECT_NE(parsed.error.find("recursion limit exceeded"), std::string::npos) << parsed.error;
}

// ------------------------------------------------------------- fs scope

class FsScopeTest : public InTempHome {
 protected:
  // Lays out p with a file, a subfolder holding a file and a folder, and a link that leads outside
  // p. The scopes start empty, and each test opens only what it needs.
  void SetUp() override {
    p_ = (root_ / "p").string();
    fs::create_directories(p_ + "/src/ui");
    std::ofstream(p_ + "/a.txt") << "a";
    std::ofstream(p_ + "/src/b.txt") << "b";
    fs::create_directories(root_ / "outside");
    fs::create_symlink(root_ / "outside", p_ + "/link");
  }
  // Returns an empty string when the path is admitted, otherwise the whole error text.
  std::string check(const std::string& path) { return vexal::ide::shell::check_fs_path(list_, runtime_, path); }
  std::string p_;
  // list_ stays empty in these tests, so whatever is admitted comes from runtime_.
  vexal::ide::shell::FsScope list_, runtime_;
};

TEST_F(FsScopeTest, NothingBeforeAPick) {
  EXPECT_EQ(check(p_ + "/a.txt"), "forbidden path: " + p_ + "/a.txt");
  EXPECT_EQ(check(p_), "forbidden path: " + p_);
}

TEST_F(FsScopeTest, APickedFolderAdmitsItselfAndItsDirectEntries) {
  // false admits one level only: p itself and the names directly in it.
  runtime_.allow_folder(p_, false);
  EXPECT_EQ(check(p_ + "/a.txt"), "");
  EXPECT_EQ(check(p_), "");
  EXPECT_EQ(check(p_ + "/src"), "");
  // The file doesn't exist; a direct entry is admitted by its place, so a new file can be saved
  // there.
  EXPECT_EQ(check(p_ + "/new.txt"), "");
  // p/src/../a.txt would lead to the admitted a.txt and is still refused, as are the other paths
  // with "..". p/link is a direct entry by name, but its target lies outside p. A relative path is
  // refused too.
  for (const std::string& refused : {p_ + "/src/b.txt", p_ + "/src/ui", p_ + "/..", p_ + "/../x", p_ + "/src/../a.txt",
                                     p_ + "/link/secret", p_ + "/link", std::string("relative/a.txt")})
    EXPECT_EQ(check(refused), "forbidden path: " + refused) << refused;
  std::string upper = p_;
  // The last character of p_ is the folder's own name, so this spells the same path with a capital
  // P and shows that case counts.
  upper[upper.size() - 1] = 'P';
  EXPECT_EQ(check(upper + "/a.txt"), "forbidden path: " + upper + "/a.txt");
}

TEST_F(FsScopeTest, ADroppedFolderAdmitsEverythingBelowIt) {
  runtime_.allow_folder(p_, true);
  EXPECT_EQ(check(p_ + "/src/ui"), "");
  EXPECT_EQ(check(p_ + "/src/b.txt"), "");
  // Admitting everything below p doesn't extend to what a link inside it points to.
  EXPECT_NE(check(p_ + "/link/x"), "");
  // A denial added after the folder was allowed still takes effect, and it wins over the wider
  // permission.
  runtime_.deny(p_ + "/src/**");
  EXPECT_NE(check(p_ + "/src/b.txt"), "");
}

TEST_F(FsScopeTest, DropsAndPicksMatchTheirNamesLiterally) {
  // A folder whose name holds pattern characters admits itself, not its look-alikes.
  const std::string odd = (root_ / "q[1]*").string();
  fs::create_directories(odd + "/deep");
  // The look-alike: read as a pattern, q[1]* would match q1x, with [1] standing for 1 and * for x.
  fs::create_directories(root_ / "q1x");
  std::ofstream(odd + "/deep/c.txt") << "c";
  std::ofstream(root_ / "dropped.txt") << "d";
  // Takes folders and files in one list. The folder is opened to any depth, as deep/c.txt shows,
  // while the file admits only itself: its neighbour other.txt stays refused.
  vexal::ide::shell::allow_dropped(runtime_, {odd, (root_ / "dropped.txt").string()});
  EXPECT_EQ(check(odd + "/deep/c.txt"), "");
  EXPECT_EQ(check((root_ / "dropped.txt").string()), "");
  EXPECT_NE(check((root_ / "q1x").string()), "");
  EXPECT_NE(check((root_ / "other.txt").string()), "");
}

TEST(PathPatterns, ComponentWiseMatching) {
  using vexal::ide::shell::path_pattern_matches;
  EXPECT_TRUE(path_pattern_matches("/p/*", "/p/a.txt"));
  // A single * covers one component and doesn't cross a slash.
  EXPECT_FALSE(path_pattern_matches("/p/*", "/p/a/b"));
  // ** also matches no components at all, so the folder itself belongs to its own pattern.
  EXPECT_TRUE(path_pattern_matches("/p/**", "/p"));
  EXPECT_TRUE(path_pattern_matches("/p/**", "/p/a/b/c"));
  // In the middle of a pattern ** can cover several components, here a/b.
  EXPECT_TRUE(path_pattern_matches("/p/**/c", "/p/a/b/c"));
  // A leading dot gets no special treatment, unlike in a shell's wildcards, so * matches hidden
  // files too.
  EXPECT_TRUE(path_pattern_matches("/p/*.txt", "/p/.hidden.txt"));
  EXPECT_FALSE(path_pattern_matches("/p/*", "/P/a"));
}

}  // namespace
