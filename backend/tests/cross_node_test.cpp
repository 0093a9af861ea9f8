// Two nodes on one PostgreSQL database, as a deployment runs them: what one node makes (an
// account, a token, an IDE session, usage) the other uses; what one node ends the other
// refuses; one-time codes are taken once whichever nodes race for them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "crypto.h"

using namespace vexal;
using namespace vexal::backend;
using test::parse_sse;

namespace {

class TwoNodes : public test::BackendTest {
 protected:
  void configure(Settings& s) override {
    s.db_path = db.url();
    s.data_key_file = home.path() + "/shared.key";
    s.max_streams_per_user = 64;
    s.login_rate_limit = 1000;  // the races below fail many codes on purpose
  }
  void SetUp() override {
    BackendTest::SetUp();  // node A
    b = std::make_unique<Server>(settings(), clock);
    port_b = b->start();
  }
  void TearDown() override {
    b.reset();
    BackendTest::TearDown();
  }
  int on(int node) const { return node % 2 ? port_b : port; }

  // Runs `n` requests at once, alternately on A and B; returns how many answered `status`.
  int race(int n, int status, const std::function<test::Reply(int node)>& send) {
    std::atomic<int> ready{0}, hits{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&, i] {
        ++ready;
        while (!go) std::this_thread::yield();
        if (send(on(i)).status == status) ++hits;
      });
    while (ready < n) std::this_thread::yield();
    go = true;
    for (auto& t : ts) t.join();
    return hits;
  }

  test::TempDatabase db;
  std::unique_ptr<Server> b;
  int port_b = 0;
};

TEST_F(TwoNodes, ASessionMadeOnOneNodeIsUsedOnTheOtherAndUsageIsOne) {
  add_user("ada@x.test");
  auto login = request_on(port_b, "POST", "/api/auth/login",
                          Json{{"email", "ada@x.test"}, {"password", test::kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string tok = login.json()["token"];
  std::string sid = new_session(tok);  // on A
  auto pushed = request_on(port_b, "POST", "/ide/v1/sessions/" + sid + "/context",
                           R"({"projectName":"shared","files":{"src/main.rs":"fn main() {}"}})", tok);
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  auto on_a = server->store().session(sid);
  ASSERT_TRUE(on_a);
  EXPECT_EQ(on_a->project_name, std::optional<std::string>("shared"));
  EXPECT_EQ(server->store().session_files(sid).size(), 1u) << "files pushed on B are A's context too";

  auto first = parse_sse(chat(tok, sid, "hi", Json::object(), port_b).body);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().type, "done");
  const int64_t one_turn = quota(tok)["fiveHour"]["used"];  // read on A
  ASSERT_GT(one_turn, 0);
  EXPECT_EQ(parse_sse(chat(tok, sid, "hi").body).back().type, "done");
  EXPECT_EQ(request_on(port_b, "GET", "/ide/v1/quota", "", tok).json()["quota"]["fiveHour"]["used"], 2 * one_turn)
      << "one quota, whichever node counted";

  // Turns at once on both nodes lose nothing and count nothing twice.
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; ++i) ts.emplace_back([&, i] { chat(tok, sid, "hi", Json::object(), on(i)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(quota(tok)["fiveHour"]["used"], 14 * one_turn);
}

TEST_F(TwoNodes, ATokenEndedOnOneNodeIsRefusedOnTheOther) {
  add_user("grace@x.test");
  // The account page's sign-in on B gives a token of the account; its sign-out there ends it.
  test::Browser browser;
  browser.port = port_b;
  browser.get("/settings");
  ASSERT_EQ(browser.post("/settings/sign-in", {{"email", "grace@x.test"}, {"password", test::kPassword}}).status, 303);
  const std::string tok = browser.cookies["vexal_account"];
  ASSERT_FALSE(tok.empty());
  EXPECT_EQ(request("GET", "/ide/v1/quota", "", tok).status, 200) << "A takes the token B issued";
  ASSERT_EQ(browser.post("/settings/sign-out", {}).status, 303);
  auto refused = request("GET", "/ide/v1/quota", "", tok);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json()["error"]["message"], "Your session has expired. Sign out and sign in again.");
}

// A password changed through one node ends the account's other sign-ins on every node: the IDE's
// token won on A is refused there, while the page on B that made the change stays signed in.
TEST_F(TwoNodes, APasswordChangedOnOneNodeEndsTheOtherSignInsOnTheOther) {
  add_user("change@x.test");
  auto login =
      request("POST", "/api/auth/login", Json{{"email", "change@x.test"}, {"password", test::kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string ide = login.json()["token"];
  test::Browser browser;
  browser.port = port_b;
  browser.get("/settings");
  ASSERT_EQ(browser.post("/settings/sign-in", {{"email", "change@x.test"}, {"password", test::kPassword}}).status, 303);
  const std::string page = browser.cookies["vexal_account"];
  ASSERT_EQ(browser
                .post("/settings/password",
                      {{"current", test::kPassword}, {"password", "another password"}, {"repeat", "another password"}})
                .status,
            200);
  EXPECT_EQ(request("GET", "/ide/v1/quota", "", ide).status, 401) << "A refuses the token won before the change";
  EXPECT_EQ(request("GET", "/ide/v1/quota", "", page).status, 200) << "the page that changed it stays signed in";
}

TEST_F(TwoNodes, ADesktopCodeIsExchangedOnceWhicheverNodesRaceForIt) {
  User u = add_user("code@x.test");
  for (int round = 0; round < 8; ++round) {
    const std::string verifier = hex(random_bytes(32));
    const std::string code = server->accounts().make_desktop_code(u.id, Accounts::pkce_challenge(verifier));
    const std::string body = Json{{"code", code}, {"verifier", verifier}}.dump();
    EXPECT_EQ(race(8, 200, [&](int node) { return request_on(node, "POST", "/api/auth/desktop-exchange", body); }), 1)
        << "round " << round;
  }
}

TEST_F(TwoNodes, SecondFactorCodesAreUsedOnceAcrossNodes) {
  User u = add_user("twofa@x.test");
  TotpSetup setup = server->accounts().enable_totp(u.id, u.email);
  auto temp_on = [&](int node) {
    auto r = request_on(node, "POST", "/api/auth/login",
                        Json{{"email", "twofa@x.test"}, {"password", test::kPassword}}.dump());
    EXPECT_EQ(r.json()["requires2FA"], true) << r.body;
    return r.json().value("tempToken", "");
  };
  auto second_on = [&](int node, const std::string& temp, const std::string& code) {
    return request_on(node, "POST", "/api/auth/2fa/login", Json{{"tempToken", temp}, {"code", code}}.dump());
  };
  // A pending sign-in made on A finishes on B.
  const std::string code = test::oathtool_code(setup.secret_base32, clock.now());
  EXPECT_EQ(second_on(port_b, temp_on(port), code).status, 200);
  auto replay = second_on(port, temp_on(port_b), code);
  EXPECT_EQ(replay.status, 401) << "the step was used on the other node";
  EXPECT_EQ(replay.json()["error"], "Invalid code");

  for (size_t i = 0; i < 4; ++i) {
    std::vector<std::string> temps;
    for (int n = 0; n < 6; ++n) temps.push_back(temp_on(on(n)));
    std::atomic<int> next{0};
    EXPECT_EQ(
        race(6, 200,
             [&](int node) { return second_on(node, temps[static_cast<size_t>(next++)], setup.backup_codes[i]); }),
        1)
        << "backup code " << i;
  }
}

TEST_F(TwoNodes, OperatorCommandsWorkOnTheSharedDatabaseAndTheHealthNamesIt) {
  const std::string flags = " --db '" + db.url() + "' --data-key-file " + home.path() + "/shared.key";
  int status = 0;
  std::string out = test::run_command("printf 'a long password\\n' | " + std::string(VEXAL_BACKEND_EXE) +
                                          " user add --email ops@x.test --plan pro" + flags + " 2>&1",
                                      &status);
  ASSERT_EQ(status, 0) << out;
  out = test::run_command(
      std::string(VEXAL_BACKEND_EXE) + " user set-plan --email ops@x.test --plan team" + flags + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string tok =
      trim_ascii(test::run_command(std::string(VEXAL_BACKEND_EXE) + " token issue --email ops@x.test" + flags));
  EXPECT_EQ(request_on(port_b, "GET", "/ide/v1/quota", "", tok).json()["quota"]["plan"], "team");
  auto login =
      request("POST", "/api/auth/login", Json{{"email", "ops@x.test"}, {"password", "a long password"}}.dump());
  EXPECT_EQ(login.status, 200) << login.body;

  auto health = request_on(port_b, "GET", "/api/health").json();
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["database"], (Json{{"kind", "postgresql"}, {"state", "ok"}}));
}

TEST_F(TwoNodes, ANodeGivenAnotherDataKeyRefusesToStart) {
  add_user("k@x.test");
  Settings s = settings();
  s.data_key_file = home.path() + "/another.key";
  try {
    Server c(s, clock);
    FAIL() << "a node with another data key started";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("data key file is not the one"), std::string::npos) << e.what();
  }
}

}  // namespace

// What one account may do is counted once across the nodes: its chat streams, its failed sign-ins.
class TwoNodesWithLimits : public TwoNodes {
 protected:
  void configure(Settings& s) override {
    TwoNodes::configure(s);
    s.max_streams_per_user = 1;
    s.login_rate_limit = 3;
    s.login_account_limit = 3;
    s.offline_slow_ms = 100;
  }
};

TEST_F(TwoNodesWithLimits, AnAccountsStreamsCountOnEveryNode) {
  const std::string tok = token_for(add_user("streams@x.test"));
  const std::string sid = new_session(tok);
  std::atomic<bool> begun{false}, ended{false};
  std::thread slow([&] {
    auto c = client();
    httplib::Request req;
    req.method = "POST";
    req.path = "/ide/v1/sessions/" + sid + "/chat";
    req.headers = {{"Authorization", "Bearer " + tok}};
    req.set_header("Content-Type", "application/json");
    req.body = R"({"messages":[{"role":"user","content":"slow"}]})";
    req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
      begun = true;
      return true;
    };
    httplib::Response res;
    httplib::Error err;
    c.send(req, res, err);
    ended = true;
  });
  while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto refused = chat(tok, sid, "hi", Json::object(), port_b);
  const bool still_open = !ended;
  slow.join();
  if (still_open) {  // on a loaded machine the slow answer (six seconds) might be over already
    EXPECT_EQ(refused.status, 429) << "B counts the stream open on A";
    EXPECT_EQ(refused.json()["error"]["message"], "Too many chats are running at once.");
  }
  // A lets go of the slot once the stream's connection is done with, a moment after its last byte.
  test::Reply after;
  for (int i = 0; i < 200; ++i) {
    after = chat(tok, sid, "hi", Json::object(), port_b);
    if (after.status != 429) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(parse_sse(after.body).back().type, "done") << "the slot A let go is free on B";
}

// A node that knows a token takes the account's slot with the turn's reads; a chat that then does
// not start (another's session, a token ended meanwhile) leaves the slot free for the next one.
TEST_F(TwoNodesWithLimits, AChatThatDoesNotStartLeavesTheAccountsSlotFree) {
  const User u = add_user("early@x.test");
  const std::string tok = token_for(u), sid = new_session(tok);
  const std::string theirs = new_session(token_for(add_user("their@x.test")));
  // The slot of the chat before goes back in the background, a moment after its end.
  const auto next_chat = [&](const std::string& token, int node) {
    test::Reply r;
    for (int i = 0; i < 200; ++i) {
      r = chat(token, sid, "hi", Json::object(), node);
      if (r.status != 429) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return r;
  };
  ASSERT_EQ(next_chat(tok, port_b).status, 200) << "B learns whose the token is";
  EXPECT_EQ(chat(tok, theirs, "hi", Json::object(), port_b).status, 404);
  EXPECT_EQ(next_chat(tok, port).status, 200) << "a chat refused on B holds no slot";
  ASSERT_EQ(next_chat(tok, port_b).status, 200);
  server->accounts().revoke_token(tok);
  EXPECT_EQ(chat(tok, sid, "hi", Json::object(), port_b).status, 401);
  EXPECT_EQ(next_chat(token_for(u), port).status, 200) << "nor does the chat of a token ended meanwhile";
}

TEST_F(TwoNodesWithLimits, FailedSignInsCountOnEveryNode) {
  add_user("guess@x.test");
  auto sign_in = [&](int node, const char* password) {
    return request_on(node, "POST", "/api/auth/login", Json{{"email", "guess@x.test"}, {"password", password}}.dump())
        .status;
  };
  EXPECT_EQ(sign_in(port, "wrong one"), 401);
  EXPECT_EQ(sign_in(port_b, "wrong two"), 401);
  EXPECT_EQ(sign_in(port, "wrong three"), 401);
  EXPECT_EQ(sign_in(port_b, test::kPassword), 429) << "three failures across the nodes lock the account here";
  EXPECT_EQ(sign_in(port, test::kPassword), 429);
  clock.advance(601);
  EXPECT_EQ(sign_in(port_b, test::kPassword), 200) << "once the window passed";
}

TEST_F(TwoNodesWithLimits, AnAddressKnownOnOneNodeStaysOpenToItsAccountOnTheOther) {
  add_user("owner@x.test");
  auto sign_in = [&](int node, const char* from, const char* password) {
    source_address = from;
    auto status =
        request_on(node, "POST", "/api/auth/login", Json{{"email", "owner@x.test"}, {"password", password}}.dump())
            .status;
    source_address.clear();
    return status;
  };
  EXPECT_EQ(sign_in(port, "127.0.0.1", test::kPassword), 200) << "the owner signs in on A from home";
  // Strangers guess on B from three addresses: the account's limit across addresses.
  EXPECT_EQ(sign_in(port_b, "127.0.0.2", "guess one"), 401);
  EXPECT_EQ(sign_in(port_b, "127.0.0.3", "guess two"), 401);
  EXPECT_EQ(sign_in(port_b, "127.0.0.4", "guess three"), 401);
  EXPECT_EQ(sign_in(port, "127.0.0.5", test::kPassword), 429) << "A counts B's failures: refused where it never was";
  EXPECT_EQ(sign_in(port_b, "127.0.0.1", test::kPassword), 200) << "B knows the address A saw it sign in from";
}
