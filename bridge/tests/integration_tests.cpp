// Integration tests: the real bridge binary on a free loopback port, real MCP servers from npm
// (server-everything over stdio, Streamable HTTP and SSE; server-filesystem) and fake-mcp.js
// for faults.
#include <functional>
#include <optional>

#include <sys/prctl.h>
#include <sys/wait.h>

#include "bridge_harness.h"

using namespace bridge_test;

namespace {

// Joins the text parts of a tool result without a separator and passes over other kinds. The
// result must have a "content" member, so callers check the status first.
std::string text_of(const Json& result) {
  std::string out;
  for (const auto& c : result["content"])
    if (c.value("type", "") == "text") out += c["text"].get<std::string>();
  return out;
}

// The script's path comes first because these become the arguments of node itself.
std::vector<std::string> fake_args(std::vector<std::string> extra) {
  std::vector<std::string> a = {fake_js()};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Security of a loopback server

TEST(BridgeSecurity, TokenIsRequiredInEveryHeaderThatCarriesIt) {
  Bridge b;
  b.start();
  const std::string wrong(64, 'd');
  // The same hexadecimal value in upper case must be refused: the token is compared as text, not
  // as a number.
  std::string upper = kToken;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no headers", {}, 401},
      {"only x-vexal-bridge-token", {{"x-vexal-bridge-token", kToken}}, 200},
      {"only Bearer", {{"Authorization", "Bearer " + kToken}}, 200},
      {"both correct", {{"x-vexal-bridge-token", kToken}, {"Authorization", "Bearer " + kToken}}, 200},
      {"header right, Bearer wrong", {{"x-vexal-bridge-token", kToken}, {"Authorization", "Bearer " + wrong}}, 401},
      {"header wrong, Bearer right", {{"x-vexal-bridge-token", wrong}, {"Authorization", "Bearer " + kToken}}, 401},
      {"upper-case hex", {{"x-vexal-bridge-token", upper}}, 401},
      {"Basic scheme", {{"Authorization", "Basic " + kToken}}, 401},
      {"empty header", {{"x-vexal-bridge-token", ""}}, 401},
      {"token with a suffix", {{"x-vexal-bridge-token", kToken + "0"}}, 401},
  };
  // Each request carries only the headers of its case, not those of auth(). One correct header is
  // enough, but when both are sent both must be right.
  for (const auto& c : cases) {
    auto r = Bridge::wrap(b.client().Get("/tools", c.headers));
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.body, Json({{"error", "Unauthorized"}})) << c.what;
    }
  }
}

// A request has to pass separate checks on token, Origin and Host. The cases below break one at a
// time and expect a status of its own for each: 401, 403 and 421.
TEST(BridgeSecurity, CorsHostAndOriginChecks) {
  Bridge b;
  b.start();
  auto cli = b.client();
  const std::string app = "vexal://localhost";

  // A refused token still carries CORS, so the page sees 401 and not a network error.
  auto r = Bridge::wrap(cli.Get("/tools", {{"Origin", app}}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), app);
  // The page may read the tool list's revision that every answer names.
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "x-vexal-tools-revision");

  // The preflight needs no token.
  r = Bridge::wrap(cli.Options("/call", {{"Origin", app}, {"Access-Control-Request-Method", "POST"}}));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), app);
  EXPECT_NE(r.header("Access-Control-Allow-Headers").find("x-vexal-bridge-token"), std::string::npos);
  EXPECT_NE(r.header("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);

  // Errors keep CORS too.
  httplib::Headers h = b.auth();
  // Headers is a multimap, so this adds the Origin beside the token headers.
  h.emplace("Origin", app);
  r = Bridge::wrap(cli.Get("/nowhere", h));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), app);
  EXPECT_TRUE(r.body.contains("error"));

  // The token is correct here, so the refusal comes from the Origin alone. The last one begins
  // with the app's own origin and would pass a comparison by prefix; "null" is what a browser
  // sends for an opaque origin.
  for (const char* origin : {"http://evil.example", "null", "vexal://localhost.evil"}) {
    r = Bridge::wrap(cli.Get("/tools", {{"Origin", origin}, {"x-vexal-bridge-token", kToken}}));
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << origin;
  }

  for (const char* host : {"evil.example", "127.0.0.1", "127.0.0.1:1", "localhost.evil:1"}) {
    httplib::Headers hh = b.auth();
    hh.emplace("Host", host);
    r = Bridge::wrap(cli.Get("/tools", hh));
    EXPECT_EQ(r.status, 421) << host;
  }
  httplib::Headers lh = b.auth();
  lh.emplace("Host", "localhost:" + std::to_string(b.port));
  EXPECT_EQ(Bridge::wrap(cli.Get("/tools", lh)).status, 200);

  // Ten bytes more than 16 MiB. 413 rather than 400 shows that the size is judged before the
  // content, which is no JSON either.
  std::string huge(16 * 1024 * 1024 + 10, ' ');
  r = Bridge::wrap(cli.Post("/call", b.auth(), huge, "application/json"));
  EXPECT_EQ(r.status, 413);

  r = Bridge::wrap(cli.Post("/call", b.auth(), std::string(200, '[') + std::string(200, ']'), "application/json"));
  EXPECT_EQ(r.status, 400) << "deep nesting is refused, not followed";
  EXPECT_EQ(b.get("/tools").status, 200) << "and the bridge is still up";
}

// ---------------------------------------------------------------------------------------------
// Start-up and life

TEST(BridgeLife, RefusesToStartWithoutAWellFormedToken) {
  struct Case {
    const char* what;
    std::string token;
  } cases[] = {{"absent", ""},
               {"63 digits", std::string(63, 'a')},
               {"upper case", std::string(64, 'A')},
               {"not hex", std::string(64, 'g')}};
  for (const auto& c : cases) {
    // This object lends only its port, home and environment. Its start() is not used, as that
    // waits for an answer that must not come; the pid below is reaped by wait_exit.
    Bridge b;
    pid_t pid = spawn({VEXAL_BRIDGE_BIN, "--standalone"}, b.env(c.token));
    // Status 2 stands for a bad token, apart from the 3 given for a port that stays taken.
    EXPECT_EQ(wait_exit(pid, 5000ms), 2) << c.what;
    EXPECT_FALSE(b.client().Get("/tools")) << c.what << ": nothing listens";
  }
}

// Checks that a bridge started without --standalone ends once its parent is gone, and that it lets
// go of the port. The test therefore needs a parent it can kill, with itself next in line to
// inherit the orphan.
TEST(BridgeLife, StopsWhenTheStartingProcessIsGoneAndANewBridgeTakesThePort) {
  // The orphaned bridge is handed to this process, not to an init that may
  // never reap it (a zombie still answers kill(pid, 0)).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Bridge b;
  // The bridge is the shell's child, not this process's, so spawn() returns the shell's pid. The
  // shell writes the bridge's pid from $! into this file; $0 and $1 in the script are the two
  // words that follow it.
  fs::path pidfile = b.home.path / "bridge.pid";
  auto env = b.env(kToken);
  // A helper shell starts the bridge (without --standalone) and waits; killing the helper
  // stands for the desktop program crashing.
  pid_t helper = spawn({"/bin/sh", "-c", "\"$0\" & echo $! > \"$1\"; wait", VEXAL_BRIDGE_BIN, pidfile.string()}, env);
  ASSERT_TRUE(eventually([&] { return b.get("/tools").status == 200; }, 10000ms));
  pid_t bridge = std::stoi(read_file(pidfile));
  ::kill(helper, SIGKILL);
  // Returns once the helper is dead and reaped, so the time below starts with the bridge already
  // orphaned.
  wait_exit(helper, 2000ms);
  // Two signs of the end are accepted below: waitpid reaps the bridge here as the subreaper, or
  // kill with signal 0 finds no such process.
  auto t0 = std::chrono::steady_clock::now();
  // It looks for its parent every 200 ms; the margin is for a loaded CI machine.
  EXPECT_TRUE(
      eventually([&] { return ::waitpid(bridge, nullptr, WNOHANG) == bridge || ::kill(bridge, 0) != 0; }, 10000ms))
      << "the bridge outlived its host";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10000ms);
  b.start(false);  // a new bridge binds the same port
  EXPECT_EQ(b.get("/tools").status, 200);
}

// The test itself holds the bridge's port with a listening socket. The bridge must try for the
// time it is given and then end with its own status, rather than hang or serve on another port.
TEST(BridgeLife, ExitsWithCode3WhenThePortStaysTaken) {
  Bridge b;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(b.port));
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  b.extra_env["VEXAL_BRIDGE_BIND_RETRY_MS"] = "800";
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = spawn({VEXAL_BRIDGE_BIN, "--standalone"}, b.env(kToken));
  EXPECT_EQ(wait_exit(pid, 5000ms), 3);
  // The retry time is set to 800 ms; the check asks for 700 to leave some tolerance. An exit at
  // the first failed bind would come far sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms) << "it retried before giving up";
  ::close(s);
}

// The server starts a child of its own, so ending only the process the bridge spawned would leave
// one behind. The test looks at the whole process group before and after the stop.
TEST(BridgeLife, SigtermStopsEveryServerAndItsProcessGroup) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  b.start();
  // The tag ends up on the server's command line, where pids_with finds it. The port in it tells
  // this run's processes from those of a test running beside it.
  std::string tag = "sigterm-" + std::to_string(b.port);
  ASSERT_EQ(b.add_stdio("kids", fake_args({"--child", "--tag", tag})).status, 201);
  auto pids = pids_with(tag);
  ASSERT_EQ(pids.size(), 1u);
  // Must be asked while the process lives; once it is gone the group can no longer be looked up
  // from its pid.
  pid_t pgid = ::getpgid(pids[0]);
  ASSERT_GE(group_members(pgid).size(), 2u) << "the fixture's child shares its group";
  // A call that would never end does not hold the bridge up.
  Reply pending;
  std::thread caller([&] { pending = b.call("kids__slow", Json::object()); });
  // Gives the call time to reach the server, so that the stop meets it under way.
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(b.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms);
  // Joined only after the stop, because the call has no other end within this test. What the
  // caller gets is left open, either an error or no answer, as long as it is not a success.
  caller.join();
  EXPECT_NE(pending.status, 200);
  EXPECT_TRUE(group_members(pgid).empty());
}

// ---------------------------------------------------------------------------------------------
// Tool list

TEST(BridgeTools, WithNoServersTheListIsExactlyTheSharedBuiltins) {
  Bridge b;
  b.start();
  // The raw result is kept because the comparison below is byte for byte.
  auto r = b.client().Get("/tools", b.auth());
  ASSERT_TRUE(r);
  Json file = Json::parse(read_file(VEXAL_BUILTIN_TOOLS_FILE));
  // Json is the ordered variant, so dump() gives the keys in the order of the file. Any reordering
  // or change of a descriptor by the bridge would show here.
  EXPECT_EQ(r->body, "{\"tools\":" + file.dump() + "}");
  ASSERT_EQ(file.size(), 5u);
  // Guards the comparison above: with sorted keys "description" would come before "name".
  EXPECT_EQ(file[0].begin().key(), "name");
}

// The server needs 20 s for its handshake, so each list asked for in the meantime can only come
// from the cache. Both files are written before the start to stand for what an earlier run left
// behind.
TEST(BridgeTools, StartingServerContributesCachedToolsAndNeverDelaysTheList) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  fs::create_directories(b.state_dir());
  std::string tag = "slowstart-" + std::to_string(b.port);
  Json servers = {{"version", 1},
                  {"servers",
                   {{{"id", "slow"},
                     {"name", "Slow"},
                     {"type", "stdio"},
                     {"command", "node"},
                     {"args", fake_args({"--init-delay", "20000", "--tag", tag})},
                     {"url", ""},
                     {"enabled", true}}}}};
  // Odd entries in the cache (no name, a number for a name) are left out, not trusted.
  Json cache = {
      {"slow",
       {{"fetchedAt", "x"},
        {"tools",
         {{{"name", "cached-one"}, {"description", "from before"}}, {{"title", "nameless"}}, {{"name", 5}}, 7}}}}};
  write_file(fs::path(b.state_dir()) / "mcp-servers.json", servers.dump());
  write_file(fs::path(b.state_dir()) / "mcp-tools-cache.json", cache.dump());
  b.start();
  // Waits until the server's process exists, so that the lists are timed during its start and not
  // before it.
  ASSERT_TRUE(eventually([&] { return !pids_with(tag).empty(); }));
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto names = b.tool_names();
    // Well inside the 1.5 s the page gives the list, on a loaded machine too (the starting
    // server itself takes 20 s).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    // Five built-in tools plus one from the cache: of the four cached entries only the first has a
    // string as its name. The toolCount of 1 below follows from the same filter.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[5], "slow__cached-one");
  }
  auto s = b.server("slow");
  EXPECT_EQ(s["status"], "starting");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["toolCount"], 1);
}

// The revision an answer names is kept between changes of the list: each change (a server
// added, disabled, enabled, removed) must show in the very answer that made it.
TEST(BridgeTools, EveryAnswerNamesTheRevisionOfTheListAsItStands) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  b.start();
  const std::string kRevision = "x-vexal-tools-revision";
  auto listed = [&] { return b.get("/tools").header(kRevision); };
  // The revision of the list with built-in tools only, kept to compare with the list after the
  // removal at the end.
  const std::string empty = listed();
  ASSERT_EQ(empty.size(), 16u);
  // The call fails, as the file does not exist, but its answer must name the revision all the
  // same.
  EXPECT_EQ(b.call("read_file", {{"path", "/nonexistent"}}).header(kRevision), empty);

  struct Step {
    const char* what;
    std::function<Reply()> run;
    bool changes;  // the list after the step differs from the one before
  } steps[] = {
      {"add", [&] { return b.add_stdio("fake", fake_args({})); }, true},
      {"a call", [&] { return b.call("fake__echo", Json::object()); }, false},
      {"disable",
       [&] {
         return b.patch("/servers/fake", {{"enabled", false}});
       },
       true},
      {"a call to the disabled server", [&] { return b.call("fake__echo", Json::object()); }, false},
      {"enable",
       [&] {
         return b.patch("/servers/fake", {{"enabled", true}});
       },
       true},
      // While it starts again: the removal stops it mid-connection.
      {"remove", [&] { return b.del("/servers/fake", 30); }, true},
  };
  // Holds the revision after the previous step, so each step is compared with its direct
  // predecessor.
  std::string before = empty;
  for (const auto& step : steps) {
    auto r = step.run();
    // Only status 0, no answer at all, is ruled out here: the call to the disabled server rightly
    // ends in an error status.
    ASSERT_GE(r.status, 200) << step.what;
    // Asked for after the step's answer has come. The two are equal only if the bridge updated its
    // list before answering.
    const std::string now = listed();
    EXPECT_EQ(r.header(kRevision), now) << step.what;
    EXPECT_EQ(now != before, step.changes) << step.what;
    before = now;
  }
  // The list is back to the built-in tools, and so is the revision: it depends on what the list
  // holds, where a counter would have moved on.
  EXPECT_EQ(before, empty);
}

// ---------------------------------------------------------------------------------------------
// server-everything over stdio

TEST(BridgeEverything, AddCallPersistAndRemove) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  b.start();
  // An extra argument that serves to mark the server's command line for pids_with.
  std::string tag = "everything-" + std::to_string(b.port);
  // The name shows the id rule of server_id_from_name: letters become lower case, and the space
  // and the dot each become "_", which gives "team_db_local".
  auto add = b.add_stdio("Team DB.Local", {everything_js(), "stdio", tag});
  ASSERT_EQ(add.status, 201) << add.text;
  const Json& s = add.body["server"];
  EXPECT_EQ(s["id"], "team_db_local") << "the page's offline id";
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["url"], "");
  EXPECT_EQ(s["toolCount"], 13);

  // Of its 13 tools one runs only as a task (simulate-research-query), which the page cannot
  // call: the model is not offered it.
  auto names = b.tool_names();
  // The 5 built-in tools and 12 of the server's 13. The toolCount above counts the one that is not
  // offered too. Built-in tools come first, so the server's begin at index 5.
  ASSERT_EQ(names.size(), 17u);
  EXPECT_EQ(names[5], "team_db_local__echo");
  EXPECT_EQ(std::find(names.begin(), names.end(), "team_db_local__simulate-research-query"), names.end());
  auto tools = b.get("/tools").body["tools"];
  EXPECT_EQ(tools[5]["serverId"], "team_db_local");
  EXPECT_EQ(tools[5]["serverName"], "Team DB.Local");

  auto echo = b.call("team_db_local__echo", {{"message", "hi"}});
  ASSERT_EQ(echo.status, 200) << echo.text;
  EXPECT_NE(text_of(echo.body["result"]).find("Echo: hi"), std::string::npos);

  auto env = b.call("team_db_local__get-env", Json::object());
  ASSERT_EQ(env.status, 200);
  // Both the name of the variable and its value are searched for. The check on the port variable
  // after them shows that the environment was passed on with the token taken out, not simply left
  // empty.
  EXPECT_EQ(env.text.find("VEXAL_BRIDGE_TOKEN"), std::string::npos);
  EXPECT_EQ(env.text.find(kToken), std::string::npos);
  EXPECT_NE(env.text.find("VEXAL_BRIDGE_PORT"), std::string::npos) << "the rest of the environment is passed";

  // Base64 data would fill the model's context to no use, so the answer carries a short note in
  // its place.
  auto image = b.call("team_db_local__get-tiny-image", Json::object());
  ASSERT_EQ(image.status, 200);
  bool elided = false;
  for (const auto& c : image.body["result"]["content"])
    if (c["type"] == "image")
      elided = c["data"].get<std::string>().find("bytes of base64 omitted") != std::string::npos;
  EXPECT_TRUE(elided) << image.text.substr(0, 300);

  auto bare = b.call("echo", {{"message", "bare"}});
  EXPECT_EQ(bare.status, 200) << "a bare name offered by one server is routed there";

  // Tool arguments must be a JSON object; an array is refused as a bad request.
  EXPECT_EQ(b.call("team_db_local__echo", Json::array({1})).status, 400);
  auto unknown = b.call("no_such_tool", Json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "Unknown tool: no_such_tool");
  // Names for running commands are refused with 501 rather than 404, and a server prefix makes no
  // difference: no server "x" exists here.
  for (const char* exec : {"execute_command", "run_command", "bash", "x__run_command"}) {
    auto r = b.call(exec, {{"command", "touch should-not-exist"}});
    EXPECT_EQ(r.status, 501) << exec;
    EXPECT_EQ(r.body["error"], "Shell commands are run by the IDE");
  }

  // Files: 0700 folder, 0600 files.
  struct stat st {};
  ASSERT_EQ(::stat(b.state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"mcp-servers.json", "mcp-tools-cache.json"}) {
    // The tool cache is written by the server's own thread once its list is in.
    ASSERT_TRUE(eventually([&] { return ::stat((b.state_dir() + "/" + f).c_str(), &st) == 0; })) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // Across a restart the server is still listed and started again.
  EXPECT_EQ(b.stop(), 0);
  EXPECT_TRUE(pids_with(tag).empty()) << "the server stopped with the bridge";
  // The same object starts again, so the new process finds the files the first one wrote in its
  // home.
  b.start();
  auto again = b.server("team_db_local");
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["name"], "Team DB.Local");
  EXPECT_EQ(b.tool_names().size(), 17u) << "tools come from the cache at once";
  ASSERT_TRUE(eventually([&] { return b.server("team_db_local")["running"] == true; }, 10000ms));

  // Removing it leaves no process of its group behind.
  auto pids = pids_with(tag);
  ASSERT_EQ(pids.size(), 1u);
  pid_t pgid = ::getpgid(pids[0]);
  auto del = b.del("/servers/team_db_local");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, Json({{"ok", true}}));
  EXPECT_TRUE(group_members(pgid).empty());
  EXPECT_EQ(b.tool_names().size(), 5u);
  // A second removal finds nothing, which shows that the record went along with the process.
  EXPECT_EQ(b.del("/servers/team_db_local").status, 404);
}

// The server may read one folder only, and the test puts a file inside it and one beside it. A
// refusal by the server has to reach the page as an error status with the server's own words, not
// as a successful result.
TEST(BridgeFilesystem, AccessDeniedComesBackAsAnErrorAndTheRootPresetStarts) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  b.start();
  fs::path allowed = b.home.path / "allowed";
  fs::create_directories(allowed);
  write_file(allowed / "in.txt", "inside");
  write_file(b.home.path / "outside.txt", "secret");
  ASSERT_EQ(b.add_stdio("fs", {filesystem_js(), allowed.string()}).body["server"]["running"], true);
  // A second instance with the whole file system as its allowed folder; only its start is checked.
  auto root = b.add_stdio("Filesystem", {filesystem_js(), "/"});
  EXPECT_EQ(root.body["server"]["running"], true) << root.text;

  auto ok = b.call("fs__read_text_file", {{"path", (allowed / "in.txt").string()}});
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_NE(text_of(ok.body["result"]).find("inside"), std::string::npos);

  auto denied = b.call("fs__read_text_file", {{"path", (b.home.path / "outside.txt").string()}});
  EXPECT_EQ(denied.status, 502);
  EXPECT_NE(denied.body["error"].get<std::string>().find("Access denied"), std::string::npos) << denied.text;
}

// ---------------------------------------------------------------------------------------------
// Faults, with the fixture server

TEST(BridgeFaults, JsonRpcEdgesOfAServer) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  b.start();
  fs::path rec = b.home.path / "record.jsonl";
  // Makes the fixture write lines that are no protocol messages, split its tool list into three
  // pages and note what it receives in a file.
  auto add = b.add_stdio("fake", fake_args({"--junk", "--pages", "3", "--record", rec.string()}));
  ASSERT_EQ(add.status, 201);
  EXPECT_EQ(add.body["server"]["running"], true) << "junk lines on stdout are skipped: " << add.text;
  EXPECT_EQ(add.body["server"]["toolCount"], 13) << "all three pages are collected";
  auto tools = b.get("/tools").body["tools"];
  // With 5 built-in and 13 server tools the list has 18 entries, so index 16 is the last but one.
  EXPECT_EQ(tools[16]["description"], "Extra 1") << "title stands in for a missing description";
  // A tool that names no schema is given one for an object without properties, so the page finds
  // an inputSchema there.
  EXPECT_EQ(tools[16]["inputSchema"], Json({{"type", "object"}, {"properties", Json::object()}}));

  auto echo = b.call("fake__echo", {{"message", "x"}});
  EXPECT_EQ(echo.status, 200) << echo.text;

  // Here the server sends a request to the bridge while its own call is pending. The bridge must
  // answer that it has no such method (-32601 in JSON-RPC); without an answer the tool would keep
  // waiting.
  auto roots = b.call("fake__ask-roots", Json::object());
  ASSERT_EQ(roots.status, 200) << roots.text;
  EXPECT_NE(text_of(roots.body["result"]).find("-32601"), std::string::npos);

  auto latin1 = b.call("fake__latin1", Json::object());
  ASSERT_EQ(latin1.status, 200) << "an invalid byte is repaired, not a reason to drop the answer";
  // The byte after "caf" is not valid UTF-8 and arrives as U+FFFD, which is EF BF BD. This is the
  // repair parse_peer_json makes when the first parse fails.
  EXPECT_EQ(text_of(latin1.body["result"]), "caf\xEF\xBF\xBD");

  auto ping = b.call("fake__ping-client", Json::object());
  ASSERT_EQ(ping.status, 200);
  // The tool returns what the bridge replied to its ping: an empty result, as the protocol asks.
  EXPECT_EQ(text_of(ping.body["result"]), "{}");

  struct Case {
    const char* tool;
    int status;
    const char* error;
  } cases[] = {
      {"fake__fail", 502, "first\nsecond"},
      {"fake__rpc-error", 502, "MCP error -32602: bad params here"},
      {"fake__nope", 404, "Unknown tool: fake__nope"},
  };
  // A tool that reports failure and a JSON-RPC error both become 502, the latter with its code in
  // the text. A name that is not in the server's list is a 404.
  for (const auto& c : cases) {
    auto r = b.call(c.tool, Json::object());
    EXPECT_EQ(r.status, c.status) << c.tool;
    EXPECT_EQ(r.body["error"], c.error) << c.tool;
  }

  auto image = b.call("fake__image", Json::object());
  ASSERT_EQ(image.status, 200);
  auto& content = image.body["result"]["content"];
  EXPECT_EQ(content[0]["data"], "[image/png, 300000 bytes of base64 omitted]");
  EXPECT_EQ(content[1]["resource"]["blob"], "[application/octet-stream, 4 bytes of base64 omitted]");
  EXPECT_EQ(content[2]["text"], "tail");
  // About 300000 bytes of data were replaced, while the text part came through as it was. The size
  // shows that the data is not left in some other member of the answer.
  EXPECT_LT(image.text.size(), 1000u);

  // list_changed is followed by a new list, taken in before the call that changed it is
  // answered: the answer names the new list's revision, so the page learns of it there.
  const std::string kRevision = "x-vexal-tools-revision";
  auto before = b.get("/tools");
  // The list is fetched before and after this call, so its own revision can be compared with both:
  // it must differ from the old one and equal the new one.
  auto change = b.call("fake__change-tools", Json::object());
  ASSERT_EQ(change.status, 200);
  auto after = b.get("/tools");
  EXPECT_EQ(after.body["tools"].back()["name"], "fake__added-13");
  EXPECT_EQ(before.header(kRevision).size(), 16u);
  EXPECT_NE(change.header(kRevision), before.header(kRevision));
  EXPECT_EQ(change.header(kRevision), after.header(kRevision));
  EXPECT_EQ(b.get("/servers").header(kRevision), after.header(kRevision)) << "every answer names it";
}

// A call that gets no answer must end at the limit with 504, tell the server that it was given up,
// and hold up neither the lists nor later calls. The limit is cut to 2 s to keep the test short.
TEST(BridgeFaults, TimeOutCancelsAndNeverBlocksTheLists) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  b.extra_env["VEXAL_BRIDGE_CALL_TIMEOUT_MS"] = "2000";
  b.start();
  fs::path rec = b.home.path / "record.jsonl";
  ASSERT_EQ(b.add_stdio("fake", fake_args({"--record", rec.string()})).status, 201);
  Reply slow;
  std::thread caller([&] { slow = b.call("fake__slow", Json::object()); });
  // Lets the call reach the server first, so the lists are asked for while it is pending.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(b.get("/tools").status, 200);
    EXPECT_EQ(b.get("/servers").status, 200);
    // The page gives the lists 1.5 s; the call runs for 2 s. (hostile_tests.cpp holds every
    // call worker busy.)
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "a long call starves the lists";
  }
  caller.join();
  EXPECT_EQ(slow.status, 504);
  // The notice to the server travels apart from the 504 to the caller, so the server's record is
  // polled until it shows up.
  EXPECT_TRUE(eventually([&] { return read_file(rec).find("\"cancelled\"") != std::string::npos; }));
  auto line = Json::parse(read_file(rec).substr(0, read_file(rec).find('\n')));
  // The notice must name the request it ends, otherwise the server could not tell which of its
  // calls to stop.
  EXPECT_TRUE(line["cancelled"]["requestId"].is_number_integer());
  EXPECT_EQ(b.call("fake__echo", {{"message", "after"}}).status, 200) << "the server still serves";
}

// The server exits in the middle of a call. The caller must hear of it through the end of the
// process and not through the time limit: the answer is due within 30 s, while the limit is 120 s.
TEST(BridgeFaults, CrashInACallFailsAtOnceAndTheServerIsRestarted) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  // A crash must end its call long before the time limit; the margin leaves room for a busy machine.
  b.extra_env["VEXAL_BRIDGE_CALL_TIMEOUT_MS"] = "120000";
  b.start();
  ASSERT_EQ(b.add_stdio("fake", fake_args({})).body["server"]["running"], true);
  auto t0 = std::chrono::steady_clock::now();
  auto crash = b.call("fake__crash", Json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30000ms);
  EXPECT_EQ(crash.status, 502);
  EXPECT_EQ(crash.body["error"], "MCP server 'fake' exited during the call");
  Json s;
  // Polled because the server's last words on stderr may be taken in after the call has already
  // been answered.
  EXPECT_TRUE(eventually([&] {
    s = b.server("fake");
    return s["lastError"].is_string() &&
           s["lastError"].get<std::string>().find("fatal: crashed on purpose") != std::string::npos;
  })) << s.dump();
  auto echo = b.call("fake__echo", {{"message", "again"}});
  EXPECT_EQ(echo.status, 200) << "the next call waits for the restart: " << echo.text;
}

// Three ways for a start to fail: no answer to the handshake, a protocol version the bridge does
// not know, and a program that does not exist. Each has to leave a reason in lastError that tells
// it from the others.
TEST(BridgeFaults, HandshakeFailuresEndInFailedWithTheReason) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  // Bounds the wait for the server that does not answer, which would otherwise last for the normal
  // limit.
  b.extra_env["VEXAL_BRIDGE_INIT_TIMEOUT_MS"] = "700";
  b.start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string command;
    const char* reason;
  } cases[] = {
      {"mute", fake_args({"--no-init"}), "node", "no answer to initialize"},
      {"old", fake_args({"--version", "1999-01-01"}), "node", "unsupported MCP protocol version '1999-01-01'"},
      {"missing", {}, "no-such-program-xyz", "command not found: no-such-program-xyz (PATH="},
  };
  // Adding succeeds with 201 even if the start fails: the record is kept, and the failure shows in
  // running, status and lastError. The requests name no type, and the command is then run as a
  // stdio server.
  for (const auto& c : cases) {
    auto r = b.post("/servers", Json{{"name", c.name}, {"command", c.command}, {"args", c.args}});
    EXPECT_EQ(r.status, 201) << c.name;
    EXPECT_EQ(r.body["server"]["running"], false) << c.name;
    EXPECT_EQ(r.body["server"]["status"], "failed") << c.name;
    EXPECT_NE(r.body["server"]["lastError"].get<std::string>().find(c.reason), std::string::npos)
        << c.name << ": " << r.text;
  }
  auto call = b.call("missing__x", Json::object());
  EXPECT_EQ(call.status, 503);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message holds the PATH, which differs between machines.
  EXPECT_EQ(call.body["error"].get<std::string>().rfind("MCP server 'missing' is not running: command not found", 0),
            0u)
      << call.text;
}

// The server exits at once each time it is started. The bridge must try again with growing pauses,
// stop after the fifth start, and begin anew only when the server is enabled again.
TEST(BridgeFaults, AServerThatKeepsFailingIsGivenUpUntilEnabledAgain) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  b.extra_env["VEXAL_BRIDGE_RESTART_BASE_MS"] = "40";  // 40, 80, 160, 320 ms instead of seconds
  b.start();
  // Each start appends one "x", so the size of this file is the number of starts.
  fs::path starts = b.home.path / "starts";
  // With node -e there is no script file, so process.argv[1] is the first argument after the code,
  // here the path of that file.
  std::string script =
      "require('fs').appendFileSync(process.argv[1], 'x'); process.stderr.write('boom\\n'); process.exit(3)";
  auto add =
      b.post("/servers", Json{{"name", "flaky"}, {"command", "node"}, {"args", {"-e", script, starts.string()}}});
  ASSERT_EQ(add.status, 201);
  EXPECT_EQ(add.body["server"]["status"], "failed");
  // The first start and four restarts, with pauses of 40 + 80 + 160 + 320 = 600 ms between them.
  EXPECT_TRUE(eventually([&] { return read_file(starts).size() == 5; }, 5000ms)) << read_file(starts).size();
  // Longer than the 640 ms that a further doubling would give, so a sixth start would show by now.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(read_file(starts).size(), 5u) << "no sixth start after five quick failures";
  auto s = b.server("flaky");
  EXPECT_EQ(s["status"], "failed");
  EXPECT_NE(s["lastError"].get<std::string>().find("exited with status 3: boom"), std::string::npos) << s.dump();
  auto call = b.call("flaky__x", Json::object());
  EXPECT_EQ(call.status, 503);

  // The server was not disabled in between: sending enabled again is what clears the failures.
  ASSERT_EQ(b.patch("/servers/flaky", {{"enabled", true}}).status, 200);
  EXPECT_TRUE(eventually([&] { return read_file(starts).size() >= 6; })) << "enabling again starts afresh";
}

// ---------------------------------------------------------------------------------------------
// Managing servers

TEST(BridgeServers, RequestsAreValidated) {
  Bridge b;
  b.start();
  struct Case {
    const char* what;
    Json body;
  } cases[] = {
      {"not an object", Json::array()},
      {"no name", {{"command", "node"}}},
      {"blank name", {{"name", "  "}, {"command", "node"}}},
      {"bad type", {{"name", "x"}, {"type", "ws"}, {"command", "node"}}},
      {"stdio without command", {{"name", "x"}, {"type", "stdio"}}},
      {"args not strings", {{"name", "x"}, {"command", "node"}, {"args", {1, 2}}}},
      {"http without url", {{"name", "x"}, {"type", "http"}}},
      {"http with ftp url", {{"name", "x"}, {"type", "http"}, {"url", "ftp://h/x"}}},
      {"http without host", {{"name", "x"}, {"type", "http"}, {"url", "http:///x"}}},
  };
  // Each body is wrong in one respect. In the last one the address has a valid scheme but an empty
  // host.
  for (const auto& c : cases) {
    auto r = b.post("/servers", c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_TRUE(r.body["error"].is_string()) << c.what;
  }
  // Sent as raw text, because post() writes a Json value and so cannot produce broken syntax.
  auto bad = Bridge::wrap(b.client().Post("/servers", b.auth(), "{not json", "application/json"));
  EXPECT_EQ(bad.status, 400);
  // None of the refused requests may leave a record behind.
  EXPECT_TRUE(b.get("/servers").body["servers"].empty());
}

// Takes one server through disable, enable, replace and a look at the stored file, and removes
// another whose id needs encoding. The process group shows whether a stop took the children too.
TEST(BridgeServers, PatchStopsAndStartsAndDeleteTakesEncodedIds) {
  REQUIRE_MCP_PEERS();
  Bridge b;
  fs::create_directories(b.state_dir());
  // An id with a slash cannot come from adding a server, as the id rule turns "/" into "_". It is
  // therefore written to the file before the start, and disabled so that nothing is run for it.
  Json servers = {{"version", 1},
                  {"servers",
                   {{{"id", "a/b"},
                     {"name", "odd"},
                     {"type", "stdio"},
                     {"command", "node"},
                     {"args", Json::array()},
                     {"url", ""},
                     {"enabled", false}}}}};
  write_file(fs::path(b.state_dir()) / "mcp-servers.json", servers.dump());
  b.start();
  std::string tag = "patch-" + std::to_string(b.port);
  ASSERT_EQ(b.add_stdio("fake", fake_args({"--child", "--tag", tag})).body["server"]["running"], true);
  auto pids = pids_with(tag);
  ASSERT_EQ(pids.size(), 1u);
  pid_t pgid = ::getpgid(pids[0]);
  // 5 built-in tools and the fixture's 13; disabling the server takes the list back to 5.
  EXPECT_EQ(b.tool_names().size(), 18u);

  // A string is not taken for a boolean, and the next request shows that one unknown member spoils
  // an otherwise valid change.
  EXPECT_EQ(b.patch("/servers/fake", {{"enabled", "no"}}).status, 400);
  EXPECT_EQ(b.patch("/servers/fake", {{"enabled", false}, {"x", 1}}).status, 400);
  EXPECT_EQ(b.patch("/servers/none", {{"enabled", false}}).status, 404);

  auto off = b.patch("/servers/fake", {{"enabled", false}});
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body["server"]["enabled"], false);
  EXPECT_TRUE(group_members(pgid).empty()) << "disabling stops the process and its children";
  EXPECT_EQ(b.tool_names().size(), 5u);
  auto disabled = b.call("fake__echo", Json::object());
  EXPECT_EQ(disabled.status, 503);
  EXPECT_EQ(disabled.body["error"], "MCP server 'fake' is disabled");

  ASSERT_EQ(b.patch("/servers/fake", {{"enabled", true}}).status, 200);
  EXPECT_TRUE(eventually([&] { return b.server("fake")["running"] == true; }));
  EXPECT_EQ(b.call("fake__echo", Json::object()).status, 200);

  // %2F keeps the slash inside one path segment; the bridge must split the path before it decodes
  // the id.
  auto del = b.del("/servers/a%2Fb");
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(b.server("a/b").is_object());
  // Read from disk and not through the bridge, to show that the removal and the last enabled state
  // were saved as well.
  auto stored = Json::parse(read_file(fs::path(b.state_dir()) / "mcp-servers.json"));
  ASSERT_EQ(stored["servers"].size(), 1u);
  EXPECT_EQ(stored["servers"][0]["id"], "fake");
  EXPECT_EQ(stored["servers"][0]["enabled"], true);

  // Adding under the same name replaces the old record and process.
  auto pids_before = pids_with(tag);
  ASSERT_EQ(b.add_stdio("fake", fake_args({})).status, 201);
  EXPECT_EQ(b.get("/servers").body["servers"].size(), 1u);
  // Signal 0 only asks whether the pid exists. A zombie would still count, so the old process must
  // have been both ended and reaped by the time the add is answered.
  for (pid_t p : pids_before) EXPECT_NE(::kill(p, 0), 0);
}

// Text that does not parse, a record with a number as its id, and a version other than 1 are
// treated alike: the file is moved to a new name with its content unchanged. The user's list can
// then still be recovered, and later changes do not overwrite it.
TEST(BridgeServers, CorruptFilesAreSetAsideAndTheBridgeStartsEmpty) {
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"not JSON", "{\"version\":1,\"servers\":["},
      {"wrong shape", "{\"version\":1,\"servers\":[{\"id\":3}]}"},
      {"unknown version", "{\"version\":9,\"servers\":[]}"},
  };
  for (const auto& c : cases) {
    Bridge b;
    fs::create_directories(b.state_dir());
    write_file(fs::path(b.state_dir()) / "mcp-servers.json", c.content);
    b.start();
    EXPECT_TRUE(b.get("/servers").body["servers"].empty()) << c.what;
    EXPECT_EQ(read_file(fs::path(b.state_dir()) / "mcp-servers.json.unreadable"), c.content) << c.what;
    EXPECT_FALSE(fs::exists(fs::path(b.state_dir()) / "mcp-servers.json")) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP transports

TEST(BridgeHttp, StreamableHttpSseAndUnreachable) {
  REQUIRE_MCP_PEERS();
  // Optional, so that the test can end this server and start another in its place while the bridge
  // keeps running.
  std::optional<EverythingHttp> streamable;
  streamable.emplace("streamableHttp");
  EverythingHttp sse("sse");
  Bridge b;
  b.start();

  auto s1 = b.add_http("Stream", "http://127.0.0.1:" + std::to_string(streamable->port) + "/mcp");
  ASSERT_EQ(s1.status, 201);
  EXPECT_EQ(s1.body["server"]["running"], true) << s1.text;
  EXPECT_EQ(s1.body["server"]["command"], "");
  EXPECT_EQ(s1.body["server"]["args"], Json::array());
  // The server refuses a request without the session id it gave, so two calls in a row show
  // that the id is sent again.
  for (const char* m : {"one", "two"}) {
    auto r = b.call("stream__echo", {{"message", m}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_NE(text_of(r.body["result"]).find(m), std::string::npos);
  }

  // A restarted server has forgotten our session: the bridge connects again and repeats the call.
  int stream_port = streamable->port;
  streamable.reset();
  streamable.emplace("streamableHttp", stream_port);
  auto again = b.call("stream__echo", {{"message", "three"}});
  EXPECT_EQ(again.status, 200) << again.text;

  // The old SSE transport: directly for a path ending in /sse, and as the fallback when the
  // POST of initialize is answered 404.
  for (const char* path : {"/sse", "/sse/"}) {
    // path[4] is the "/" at the end of "/sse/" and the terminating NUL of "/sse", so it tells the
    // two cases apart. The names differ to keep the second add from replacing the first.
    std::string name = std::string("Old") + (path[4] ? "Fallback" : "Direct");
    auto r = b.add_http(name, "http://127.0.0.1:" + std::to_string(sse.port) + path);
    ASSERT_EQ(r.status, 201);
    EXPECT_EQ(r.body["server"]["running"], true) << path << ": " << r.text;
    std::string id = r.body["server"]["id"];
    auto echo = b.call(id + "__echo", {{"message", "sse"}});
    EXPECT_EQ(echo.status, 200) << path << ": " << echo.text;
  }

  auto t0 = std::chrono::steady_clock::now();
  // A port where nothing listens refuses the connection at once, so the answer must come well
  // before any time limit. The server is added all the same, with the reason in lastError.
  auto gone = b.add_http("Gone", "http://127.0.0.1:" + std::to_string(free_port()) + "/mcp");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms);
  EXPECT_EQ(gone.status, 201);
  EXPECT_EQ(gone.body["server"]["running"], false);
  EXPECT_NE(gone.body["server"]["lastError"].get<std::string>().find("cannot reach"), std::string::npos) << gone.text;
}

// ---------------------------------------------------------------------------------------------
// Built-in file tools

TEST(BridgeBuiltins, FileFamiliesAnswerLikeTheNativeCommands) {
  Bridge b;
  b.start();
  std::string missing = (b.home.path / "missing.txt").string();
  auto r = b.call("read_file", {{"path", missing}});
  EXPECT_EQ(r.status, 500);
  // The wording, down to the "(os error 2)", is part of what is promised: the page gets the same
  // text as from the native command.
  EXPECT_EQ(r.body["error"], "Failed to read file '" + missing + "': No such file or directory (os error 2)");

  std::string target = (b.home.path / "sub" / "new.txt").string();
  // The tool is found in spite of the capitals, and the folder "sub" does not exist yet: writing
  // has to create it. The calls after this one use other names of the same tools, one of them with
  // a server prefix.
  auto w = b.call("Write_File", {{"path", target}, {"content", "\xC3\xA9"}});
  ASSERT_EQ(w.status, 200) << w.text;
  // The content is one character but two bytes in UTF-8, and bytes are what is counted. The whole
  // text is compared, so the order of the keys matters too.
  EXPECT_EQ(w.text, "{\"result\":{\"bytes\":2,\"path\":\"" + target + "\",\"success\":true}}");
  auto rd = b.call("fs__view_file", {{"path", target}});
  EXPECT_EQ(rd.text, "{\"result\":{\"content\":\"\xC3\xA9\",\"path\":\"" + target + "\"}}");
  // The folder is given as "dir" here, where the other calls say "path".
  auto ls = b.call("list_dir", {{"dir", (b.home.path / "sub").string()}});
  ASSERT_EQ(ls.status, 200);
  EXPECT_EQ(ls.body["result"]["entries"], Json::parse(R"([{"isDirectory":false,"name":"new.txt"}])"));
  // edit_file is handled as a write of the whole file, so a list of edits does not stand in for
  // the missing content.
  auto no_content = b.call("edit_file", {{"path", missing}, {"edits", Json::array()}});
  EXPECT_EQ(no_content.status, 400);
  EXPECT_EQ(no_content.body["error"],
            "invalid args `content` for command `write_workspace_file`: command write_workspace_file missing "
            "required key content");
  EXPECT_FALSE(fs::exists(missing)) << "nothing is written without content";
}
