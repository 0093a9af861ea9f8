// Integration tests against the running service on a loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "backend_fixture.h"
#include "common/tests/free_port.h"

using namespace vexal;
using namespace vexal::backend;
using namespace vexal::test;

namespace {

// ---- CORS -------------------------------------------------------------------------------------

TEST_F(BackendTest, EveryAnswerCarriesCorsForThePage) {
  // A browser hides an answer without the allow-origin header from the page, so refusals need it
  // as much as successes: without it the page could show no message for a 401 or a 404.
  auto u = add_user("cors@x.test");
  std::string tok = token_for(u);
  struct Case {
    std::string method, path, body, token;
    int status;
  } cases[] = {
      {"GET", "/api/health", "", "", 200},
      {"GET", "/api/models", "", "", 200},
      {"GET", "/api/backend-nodes/public", "", "", 200},
      {"GET", "/ide/v1/quota", "", "", 401},
      {"GET", "/ide/v1/quota", "", tok, 200},
      {"POST", "/api/auth/login", R"({"email":"nobody@x.test","password":"x"})", "", 401},
      {"POST", "/api/auth/login", "not json", "", 400},
      {"POST", "/ide/v1/sessions/ses_AAAAAAAAAAAAAAAAAAAAAA/context", "{}", tok, 404},
      {"GET", "/no/such/route", "", "", 404},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = request(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "vexal://localhost");
    // A discarded value means the body did not parse, so even an unknown route has to answer with
    // JSON.
    EXPECT_FALSE(r.json().is_discarded()) << r.body;
  }
  // A browser sends its preflight without the bearer token, so OPTIONS must succeed before sign-in
  // is checked and before the session is looked up: session "x" does not exist.
  for (std::string path : {"/api/auth/login", "/ide/v1/sessions/x/chat", "/ide/v1/quota", "/api/health"}) {
    auto r = request("OPTIONS", path, "", "",
                     {{"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "authorization,content-type,x-vexal-client"}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "vexal://localhost");
    // Header names ignore case, so the list is lowered before the search.
    auto allowed = lower_ascii(r.header("Access-Control-Allow-Headers"));
    for (auto* h : {"authorization", "content-type", "x-vexal-client", "accept"})
      EXPECT_NE(allowed.find(h), std::string::npos) << h;
  }
}

// ---- password and two-factor sign-in -----------------------------------------------------------

TEST_F(BackendTest, PasswordSignInTable) {
  // The second row shows that spaces around the address are dropped and its case ignored, while
  // the answer carries the address as stored.
  add_user("a@x.test", "pro");
  struct Case {
    std::string email, password;
    int status;
  } cases[] = {
      {"a@x.test", kPassword, 200},
      {"  A@X.test ", kPassword, 200},
      {"a@x.test", "wrong password", 401},
      {"nobody@x.test", kPassword, 401},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.email + "/" + c.password);
    auto r =
        request("POST", "/api/auth/login", Json{{"email", c.email}, {"password", c.password}, {"client", "ide"}}.dump(),
                "", {{"x-vexal-client", "ide"}});
    // A wrong status stops the test here, because the checks below read members that only the
    // expected answer has.
    ASSERT_EQ(r.status, c.status) << r.body;
    Json j = r.json();
    if (c.status == 200) {
      EXPECT_EQ(j["user"]["email"], "a@x.test");
      EXPECT_EQ(j["user"]["plan"], "pro");
      // The token must work at once on the IDE's API, not merely be present in the answer.
      EXPECT_EQ(request("GET", "/ide/v1/quota", "", j["token"]).status, 200);
    } else {
      // An unknown e-mail and a wrong password answer alike.
      EXPECT_EQ(r.body, R"({"error":"Invalid email or password."})");
    }
  }
}

// Ten failures use up the limit, and the eleventh attempt is refused although its password is
// right. A guesser therefore can't tell from the answer whether the last guess was correct.
TEST_F(BackendTest, FailedSignInsAreRateLimited) {
  add_user("r@x.test");
  Json wrong{{"email", "r@x.test"}, {"password", "nope"}};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(request("POST", "/api/auth/login", wrong.dump()).status, 401);
  auto r = request("POST", "/api/auth/login", Json{{"email", "r@x.test"}, {"password", kPassword}}.dump());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["error"], "Too many sign-in attempts. Try again in 10 minutes.");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "vexal://localhost");
  // The wait announced is 600 seconds; one second more puts the clock past it. The server reads
  // this test clock, so no real time passes.
  clock.advance(601);
  EXPECT_EQ(request("POST", "/api/auth/login", Json{{"email", "r@x.test"}, {"password", kPassword}}.dump()).status,
            200);
}

// Covers the second step of sign-in: the password gives a temporary token, and only that token
// together with a code gives a real one.
class TwoFactorTest : public BackendTest {
 protected:
  // The base SetUp must come first, since it provides the server whose accounts object is used
  // here. Two-factor sign-in is switched on directly in the process, not over HTTP.
  void SetUp() override {
    BackendTest::SetUp();
    User u = add_user("t@x.test");
    setup = server->accounts().enable_totp(u.id, u.email);
  }
  // Does the password step and returns its temporary token. The answer must not hold a real token
  // yet, or the second step could be skipped. A missing member gives an empty string, which the
  // second step then refuses.
  std::string temp_token() {
    auto r = request("POST", "/api/auth/login",
                     Json{{"email", "t@x.test"}, {"password", kPassword}, {"client", "ide"}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["requires2FA"], true);
    EXPECT_FALSE(r.json().contains("token"));
    return r.json().value("tempToken", "");
  }
  // Leaves the status unchecked, because callers use it for accepted and refused codes alike.
  Reply second(const std::string& temp, const std::string& code) {
    return request("POST", "/api/auth/2fa/login", Json{{"tempToken", temp}, {"code", code}, {"client", "ide"}}.dump());
  }
  // The secret that authenticator codes are computed from, and the backup codes in plain form.
  TotpSetup setup;
};

TEST_F(TwoFactorTest, CodesFromOathtoolAcrossSteps) {
  // The offset is how far the authenticator's clock is from the server's. Codes change every 30
  // seconds and one step to either side is accepted, so 30 seconds off passes and 60 does not.
  struct Case {
    int64_t offset_s;
    int status;
  } cases[] = {{-60, 401}, {-30, 200}, {0, 200}, {30, 200}, {60, 401}};
  int64_t now = clock.now();
  for (auto& c : cases) {
    SCOPED_TRACE(c.offset_s);
    // The pointer difference is the row's index, so the rows run at 0, 600, 1200, 1800 and 2400
    // seconds. Each is 20 steps after the last, well past any step an earlier row has used up.
    clock.set(now + 600 * (&c - cases));  // a fresh step for each row, so no replay
    std::string code = test::oathtool_code(setup.secret_base32, clock.now() + c.offset_s);
    auto r = second(temp_token(), code);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json()["user"]["email"], "t@x.test");
    } else {
      EXPECT_EQ(r.json()["error"], "Invalid code");
    }
  }
}

TEST_F(TwoFactorTest, ReplayBackupCodesAttemptsAndExpiry) {
  std::string code = test::oathtool_code(setup.secret_base32, clock.now());
  EXPECT_EQ(second(temp_token(), code).status, 200);
  // A new temporary token does not help: the step was spent by the account, so a code someone
  // overheard can't be used within its 30 seconds.
  EXPECT_EQ(second(temp_token(), code).status, 401) << "the same step twice";

  std::string backup = setup.backup_codes[0];
  // A dash after the fifth character and capital letters, as a person might type a printed code;
  // the server has to reduce it to the stored form before comparing.
  std::string spaced = backup.substr(0, 5) + "-" + backup.substr(5);
  for (auto& c : spaced) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(second(temp_token(), spaced).status, 200) << "a backup code, spelled loosely";
  EXPECT_EQ(second(temp_token(), backup).status, 401) << "a backup code works once";

  std::string temp = temp_token();
  // Five wrong codes use up one temporary token. After that even a right code is refused with the
  // message for an expired sign-in.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(second(temp, "000000").json()["error"], "Invalid code");
  // Moves on four steps, so the next code is not a replay of the one accepted above, while the
  // temporary token stays within its five minutes. The refusal can then only come from the five
  // failures.
  clock.advance(120);
  auto killed = second(temp, test::oathtool_code(setup.secret_base32, clock.now()));
  EXPECT_EQ(killed.status, 401);
  EXPECT_EQ(killed.json()["error"], "This sign-in has expired. Go back and sign in again.");

  std::string late = temp_token();
  // One second past the temporary token's 300. The code itself is computed for the new time and
  // would be right.
  clock.advance(301);
  auto expired = second(late, test::oathtool_code(setup.secret_base32, clock.now()));
  EXPECT_EQ(expired.json()["error"], "This sign-in has expired. Go back and sign in again.");
}

// ---- browser sign-in: callback, desktop code, exchange -----------------------------------------

class BrowserSignInTest : public BackendTest {
 protected:
  // These settings serve the first server, the one the base class starts; start_on sets them again
  // for its replacement.
  void configure(Settings& s) override {
    s.dev_identity_provider = true;
    s.google_client_id = "dev-client";
  }
  void SetUp() override {
    BackendTest::SetUp();
    // The token endpoint is this server's development provider, so the real callback code runs.
    server.reset();
    // The token URL has to name the server's own port before the server starts, so a free port is
    // picked here and not left to the server.
    token_url_port = free_port();
    start_on(token_url_port);
    add_user("g@x.test", "team");
  }
  void start_on(int p) {
    Settings s;
    s.listen_host = "127.0.0.1";
    s.port = p;
    s.db_path = home.path() + "/data/backend.db";
    s.fast_password_hash = true;
    s.log_requests = false;
    // The callback handler asks this same server for the token and waits for the answer, so
    // another thread must be free to serve that inner request.
    s.threads = 16;
    s.health_interval_s = 3600;
    s.dev_identity_provider = true;
    s.google_client_id = "dev-client";
    s.google_token_url = "http://127.0.0.1:" + std::to_string(p) + "/dev/oauth/token";
    server = std::make_unique<Server>(s, clock);
    // The fixture's port is replaced too, so client() and origin() reach the new server.
    port = server->start();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Drives the provider's page as a browser would and returns the desktop deep link.
  std::string sign_in(const std::string& email, const std::string& challenge, bool deny = false) {
    // Goes through the hops by hand: the form is posted, the redirect to the callback is read and
    // followed, and the callback's own redirect is returned. That last one has the desktop's
    // scheme, which no HTTP client could follow.
    auto c = client();
    // The challenge travels inside the state, which the provider hands back unchanged, so the
    // callback can tie the desktop code to the page that began the sign-in.
    httplib::Params form{{"client_id", "dev-client"},
                         {"redirect_uri", origin() + "/api/auth/google/callback"},
                         {"state", "login_ide." + challenge}};
    if (deny)
      form.emplace("deny", "1");
    else
      form.emplace("email", email);
    auto r = c.Post("/dev/oauth/authorize", form);
    EXPECT_TRUE(r && r->status == 302);
    std::string to = r->get_header_value("Location");
    EXPECT_EQ(to.rfind(origin() + "/api/auth/google/callback?", 0), 0u) << to;
    // The client is already bound to the origin and takes only a path, so the origin is cut off
    // the front.
    auto cb = c.Get(to.substr(origin().size()));
    EXPECT_TRUE(cb);
    if (!cb) return "";
    EXPECT_EQ(cb->get_header_value("Access-Control-Allow-Origin"), "vexal://localhost");
    // When the callback does not redirect, a text such as "status 400" is returned, so a failed
    // check on the link prints what really came back.
    return cb->status == 302 ? cb->get_header_value("Location") : "status " + std::to_string(cb->status);
  }
  // Gives the decoded value of a query parameter, or an empty string if it is absent. Without a
  // question mark, find gives npos and adding 1 wraps to 0, so the whole text is parsed and the
  // key is simply not found.
  static std::string param(const std::string& url, const std::string& key) {
    auto q = url.find('?');
    httplib::Params ps;
    httplib::detail::parse_query_text(url.substr(q + 1), ps);
    auto it = ps.find(key);
    return it == ps.end() ? "" : it->second;
  }
  // The last hop: the desktop app trades the code from the link, with the verifier it kept to
  // itself, for a token.
  Reply exchange(const std::string& code, const std::string& verifier) {
    return request("POST", "/api/auth/desktop-exchange", Json{{"code", code}, {"verifier", verifier}}.dump());
  }
  int token_url_port = 0;
};

TEST_F(BrowserSignInTest, ExchangeTable) {
  const std::string verifier = hex(random_bytes(32));  // what the page makes: 64 hex digits
  const std::string challenge = Accounts::pkce_challenge(verifier);
  const std::string bad = "This sign-in link is invalid or has expired. Try again.";
  struct Case {
    const char* name;
    // Each row gets one new code, and all its verifiers are tried on that code. The row "wrong,
    // then right" expects 400 twice: a failed attempt spends the code, so a stolen link can't be
    // used to try verifiers.
    std::vector<std::string> verifiers;  // tried in order with one code
    int64_t wait_s;
    std::vector<int> statuses;
  } cases[] = {
      {"right verifier", {verifier}, 0, {200}},
      {"wrong, then right", {hex(random_bytes(32)), verifier}, 0, {400, 400}},
      {"empty verifier", {""}, 0, {400}},
      {"malformed verifier", {"short"}, 0, {400}},
      {"reused code", {verifier, verifier}, 0, {200, 400}},
      {"expired at 121 s", {verifier}, 121, {400}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string link = sign_in("g@x.test", challenge);
    ASSERT_EQ(link.rfind("vexalide://auth/callback?code=", 0), 0u) << link;
    std::string code = param(link, "code");
    // Codes live for 120 seconds, so the last row's 121 is just too late; the other rows wait 0.
    clock.advance(c.wait_s);
    for (size_t i = 0; i < c.verifiers.size(); ++i) {
      auto r = exchange(code, c.verifiers[i]);
      EXPECT_EQ(r.status, c.statuses[i]) << r.body;
      if (r.status == 200) {
        EXPECT_EQ(r.json()["user"]["email"], "g@x.test");
        EXPECT_EQ(request("GET", "/ide/v1/quota", "", r.json()["token"]).json()["quota"]["plan"], "team");
      } else {
        // Each kind of failure gives the same message, so the answer doesn't tell which part was
        // wrong.
        EXPECT_EQ(r.json()["error"], bad);
      }
    }
  }
}

// Failures of a sign-in the desktop began travel back in the deep link, where the app can show
// them. Only a state of unknown form is answered in the browser.
TEST_F(BrowserSignInTest, CallbackErrorsAndStates) {
  const std::string challenge = Accounts::pkce_challenge(hex(random_bytes(32)));
  EXPECT_EQ(param(sign_in("g@x.test", challenge, true), "error"), "Google sign-in was cancelled.");
  EXPECT_EQ(param(sign_in("stranger@x.test", challenge), "error"),
            "No Vexal account uses stranger@x.test. Create one on 127.0.0.1:" + std::to_string(port) + ".");
  // A SHA-256 challenge in base64url is 43 characters long, so dropping the first leaves one of
  // the wrong length.
  EXPECT_NE(param(sign_in("g@x.test", challenge.substr(1)), "error"), "") << "a 42-character challenge";
  auto c = client();
  auto foreign = c.Get("/api/auth/google/callback?code=x&state=something_else");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 400);
  EXPECT_TRUE(foreign->get_header_value("Location").empty()) << "no redirect for a state that is not ours";
  // A code the provider never issued fails at its token endpoint.
  auto forged = c.Get("/api/auth/google/callback?code=forged&state=login_ide." + challenge);
  ASSERT_TRUE(forged);
  EXPECT_EQ(param(forged->get_header_value("Location"), "error"), "Google sign-in failed. Try again.");
}

TEST_F(BrowserSignInTest, ProviderPageListsAccountsForOurRedirectOnly) {
  auto c = client();
  // The callback address is itself a URL inside a query, so it has to be percent-encoded or its
  // own punctuation would be read as part of the outer one.
  std::string ok =
      "/dev/oauth/authorize?client_id=dev-client&redirect_uri=" + url_encode(origin() + "/api/auth/google/callback") +
      "&response_type=code&scope=openid+email+profile&state=login_ide.x&prompt=select_account";
  auto page = c.Get(ok);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("g@x.test"), std::string::npos);
  EXPECT_NE(page->body.find("Cancel"), std::string::npos);
  // Each address is wrong in one part only: first a foreign redirect with the right client, then
  // the right redirect with a foreign client. Were either let through, a sign-in code could be
  // sent to a place this server does not own.
  for (const std::string& bad :
       {std::string("/dev/oauth/authorize?client_id=dev-client&redirect_uri=https%3A%2F%2Fevil.test%2Fcb"),
        "/dev/oauth/authorize?client_id=other&redirect_uri=" + url_encode(origin() + "/api/auth/google/callback")}) {
    auto r = c.Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

// Sets nothing but the switch, so the client id and the token URL used by the test are the
// server's own defaults.
class DefaultTokenUrlTest : public BackendTest {
  void configure(Settings& s) override { s.dev_identity_provider = true; }
};

TEST_F(DefaultTokenUrlTest, DevelopmentProviderServesAsTheTokenEndpoint) {
  add_user("d@x.test");
  auto c = client();
  std::string cb = "http://127.0.0.1:" + std::to_string(port) + "/api/auth/google/callback";
  // The verifier is 64 times the letter a, which is also 64 hex digits, the form the page makes.
  // The same text is sent at the exchange below.
  std::string challenge = Accounts::pkce_challenge(std::string(64, 'a'));
  auto r = c.Post("/dev/oauth/authorize", httplib::Params{{"client_id", "vexal-dev-client"},
                                                          {"redirect_uri", cb},
                                                          {"state", "login_ide." + challenge},
                                                          {"email", "d@x.test"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 302);
  auto back =
      c.Get(r->get_header_value("Location").substr(cb.size() - std::string("/api/auth/google/callback").size()));
  ASSERT_TRUE(back);
  std::string link = back->get_header_value("Location");
  ASSERT_EQ(link.rfind("vexalide://auth/callback?code=vxc_", 0), 0u) << link;
  auto ex = request("POST", "/api/auth/desktop-exchange",
                    Json{{"code", link.substr(link.find('=') + 1)}, {"verifier", std::string(64, 'a')}}.dump());
  EXPECT_EQ(ex.status, 200) << ex.body;
}

// The development provider signs in any listed account without a password, so it may only run
// where other machines can't reach it. The check works on the settings alone and starts no server.
TEST(DevIdentityProvider, RefusesANonLoopbackAddress) {
  Settings s;
  s.dev_identity_provider = true;
  s.listen_host = "0.0.0.0";
  EXPECT_THROW(check_serve_settings(s), std::invalid_argument);
  s.listen_host = "127.0.0.1";
  EXPECT_NO_THROW(check_serve_settings(s));
}

TEST_F(BackendTest, ASecondServerCannotTakeTheSamePort) {
  Settings s;
  s.listen_host = "127.0.0.1";
  s.port = port;
  // A database of its own leaves the port as the only thing the two servers could clash over.
  s.db_path = home.path() + "/data/second.db";
  s.fast_password_hash = true;
  s.log_requests = false;
  s.health_interval_s = 3600;
  Server second(s, clock);
  // The start has to fail loudly: with port sharing switched on in the socket, both could listen
  // and the system would split clients between them.
  EXPECT_THROW(second.start(), std::runtime_error);
  EXPECT_EQ(request("GET", "/api/health").status, 200) << "the first server still answers";
}

// ---- bearer tokens and session ownership -------------------------------------------------------

TEST_F(BackendTest, BearerAndOwnershipTable) {
  std::string a = token_for(add_user("owner@x.test"));
  std::string b = token_for(add_user("other@x.test"));
  std::string sid = new_session(a);
  std::string expired = token_for(add_user("idle@x.test"));
  // Thirty-one idle days end each token issued so far. The owner and the other user then get new
  // ones, and the idle user keeps the old one for its row.
  clock.advance(31 * 86400);
  a = token_for(*server->store().user_by_email("owner@x.test"));
  b = token_for(*server->store().user_by_email("other@x.test"));
  // Another user's session answers exactly like an id that does not exist, so nobody can find out
  // which ids are in use.
  struct Case {
    std::string name, auth_header, path;
    int status;
    std::string message;
  } cases[] = {
      {"no header", "", "/ide/v1/quota", 401, "Your session has expired. Sign out and sign in again."},
      {"bare Bearer", "Bearer", "/ide/v1/quota", 401, "Your session has expired. Sign out and sign in again."},
      {"unknown", "Bearer vxs_unknown", "/ide/v1/quota", 401, "Your session has expired. Sign out and sign in again."},
      {"idle 31 days", "Bearer " + expired, "/ide/v1/quota", 401,
       "Your session has expired. Sign out and sign in again."},
      {"owner", "Bearer " + a, "/ide/v1/sessions/" + sid + "/context", 200, ""},
      {"another user", "Bearer " + b, "/ide/v1/sessions/" + sid + "/context", 404, "Session not found"},
      {"another user chats", "Bearer " + b, "/ide/v1/sessions/" + sid + "/chat", 404, "Session not found"},
      {"dotted id", "Bearer " + a, "/ide/v1/sessions/..%2Fx/context", 404, ""},
      {"odd id", "Bearer " + a, "/ide/v1/sessions/ses_short/context", 404, "Session not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client();
    // The header is built by hand, because one row needs "Bearer" with no token after it.
    httplib::Headers h{{"Origin", "vexal://localhost"}};
    if (!c.auth_header.empty()) h.emplace("Authorization", c.auth_header);
    bool get = c.path == "/ide/v1/quota";
    // The chat row gets a valid message list, so its refusal can't be mistaken for one about the
    // body.
    std::string body =
        c.path.find("/chat") != std::string::npos ? R"({"messages":[{"role":"user","content":"hi"}]})" : "{}";
    auto r = get ? cl.Get(c.path, h) : cl.Post(c.path, h, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // An empty message means that only the status is fixed for that row.
    if (!c.message.empty()) {
      EXPECT_EQ(Json::parse(r->body)["error"]["message"], c.message);
    }
  }
}

// Every refusal of the two JSON APIs, whichever handler or layer makes it, answers with its
// status and its API's error body, byte for byte what the page reads.
TEST_F(BackendTest, ErrorAnswersKeepTheirStatusAndBody) {
  add_user("edge@x.test");
  std::string tok = token_for(add_user("edge2@x.test"));
  // The IDE's API nests its message in an object, while the sign-in API gives it as plain text
  // under "error". The page reads each in its own way, so the two must not be mixed up.
  const std::string expired = R"({"error":{"message":"Your session has expired. Sign out and sign in again."}})";
  struct Case {
    const char* name;
    std::string method, path, body, token;
    int status;
    std::string answer;
  } cases[] = {
      {"no sign-in", "POST", "/ide/v1/sessions", "{}", "", 401, expired},
      {"not an object", "POST", "/ide/v1/sessions", "[1]", tok, 400,
       R"({"error":{"message":"The request body must be a JSON object."}})"},
      {"member past its limit", "POST", "/ide/v1/sessions", R"({"projectName":")" + std::string(5000, 'a') + "\"}", tok,
       413, R"({"error":{"message":"projectName is too large."}})"},
      {"missing session", "POST", "/ide/v1/sessions/ses_aaaaaaaaaaaaaaaaaaaaaa/context", "{}", tok, 404,
       R"({"error":{"message":"Session not found"}})"},
      {"title of no message", "POST", "/ide/v1/title", "[]", tok, 400,
       R"({"error":{"message":"message must be a string."}})"},
      {"no such IDE route", "GET", "/ide/v1/nothing", "", tok, 404, R"({"error":{"message":"Not found"}})"},
      {"sign-in not an object", "POST", "/api/auth/login", "[]", "", 400,
       R"({"error":"Enter your e-mail and password."})"},
      {"wrong password", "POST", "/api/auth/login", R"({"email":"edge@x.test","password":"wrong one"})", "", 401,
       R"({"error":"Invalid email or password."})"},
      {"sign-in body too large", "POST", "/api/auth/login", std::string(70000, ' '), "", 413,
       R"({"error":"The request is too large."})"},
      {"no code", "POST", "/api/auth/2fa/login", "{}", "", 400,
       R"({"error":"Enter the code from your authenticator app."})"},
      {"unknown exchange", "POST", "/api/auth/desktop-exchange", R"({"code":"x","verifier":"y"})", "", 400,
       R"({"error":"This sign-in link is invalid or has expired. Try again."})"},
      {"no such sign-in route", "GET", "/api/auth/nothing", "", "", 404, R"({"error":"Not found"})"},
  };
  // The bodies are compared as text and not as parsed JSON, so even added spaces count as a
  // change. The 70,000 spaces of one row are not valid JSON either, yet the answer is about the
  // size, so the limit applies before parsing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "vexal://localhost");
  }
}

// ---- sessions and context ----------------------------------------------------------------------

TEST_F(BackendTest, SessionsSurviveARestart) {
  // The token and the session are both made before the restart and used after it, so both have to
  // come from the database and not from memory.
  std::string tok = token_for(add_user("keep@x.test"));
  std::string sid = new_session(tok);
  // The prefix and 22 characters of the URL-safe alphabet make 26, the length the next test counts
  // on.
  EXPECT_TRUE(std::regex_match(sid, std::regex("^ses_[A-Za-z0-9_-]{22}$"))) << sid;
  restart();
  EXPECT_EQ(request("POST", "/ide/v1/sessions/" + sid + "/context", R"({"files":{"a.txt":"x"}})", tok).status, 200);
  auto r = chat(tok, sid, "hello");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_sse(r.body).back().type, "done");
}

TEST_F(BackendTest, ContextFormsMergeAndKeep) {
  std::string tok = token_for(add_user("ctx@x.test"));
  auto created = request("POST", "/ide/v1/sessions", R"({"projectName":"demo"})", tok);
  ASSERT_EQ(created.status, 201);
  Json s = created.json()["session"];
  EXPECT_EQ(s["projectName"], "demo");
  EXPECT_TRUE(s["projectPath"].is_null());
  EXPECT_TRUE(s["createdAt"].is_string());
  std::string sid = s["id"];
  EXPECT_EQ(new_session(tok, "{}").size(), 26u) << "any subset of the project form";

  // Sends one update and expects it to succeed. Each push may hold any part of the context:
  // members present replace the stored ones, and files are merged by path.
  auto push = [&](const std::string& body) {
    auto r = request("POST", "/ide/v1/sessions/" + sid + "/context", body, tok);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json({{"ok", true}}));
  };
  push(
      R"({"projectName":"demo","projectPath":"/w/demo","skillsPrompt":"Be brief.","tools":[{"name":"fs__list_directory"}]})");
  push(R"({"skillsPrompt":"Be kind."})");
  push(R"({"files":{"a.txt":"one"}})");
  // One path is new and the other is known, so the result must be two files with a.txt replaced
  // and not a third entry.
  push(R"({"files":{"b.txt":"two","a.txt":"ONE"}})");
  // Read straight from the store, since the API's answer to a push says only that it was accepted.
  auto rec = server->store().session(sid);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->project_path.value_or(""), "/w/demo") << "a key left out keeps its value";
  EXPECT_EQ(rec->skills_prompt.value_or(""), "Be kind.");
  EXPECT_NE(rec->tools_json.find("fs__list_directory"), std::string::npos);
  auto files = server->store().session_files(sid);
  ASSERT_EQ(files.size(), 2u);
  // The store returns files in order of age; a map lets the test look them up by path.
  std::map<std::string, std::string> m(files.begin(), files.end());
  EXPECT_EQ(m["a.txt"], "ONE");
  EXPECT_EQ(m["b.txt"], "two");

  // The session's tools reach the model: the offline model calls the MCP server's list tool.
  auto r = chat(tok, sid, "ls");
  // The answer arrives in pieces that may cut the call anywhere, so they are joined before the
  // search.
  std::string text;
  for (auto& e : parse_sse(r.body))
    if (e.type == "content") text += e.data["text"].get<std::string>();
  EXPECT_NE(text.find("<mcp_call tool=\"fs__list_directory\">{\"path\":\".\"}</mcp_call>"), std::string::npos) << text;

  // With a.txt and b.txt these make 72 files, of which the newest 64 stay: f6 to f69.
  for (int i = 0; i < 70; ++i) push(Json{{"files", {{"f" + std::to_string(i), "x"}}}}.dump());
  EXPECT_EQ(server->store().session_files(sid).size(), 64u);
  EXPECT_EQ(server->store().session_files(sid).front().first, "f69") << "newest kept";

  // Text no store keeps as it is (PostgreSQL holds no NUL character) is refused, and changes nothing;
  // a file's text is kept byte for byte, NUL characters and all.
  struct Refused {
    const char* body;
    const char* message;
  } refused[] = {
      {R"({"tools":"nope"})", "tools must be a list."},
      {R"({"projectName":"a\u0000b"})", "projectName must not hold a NUL character."},
      {R"({"projectPath":"/w\u0000","skillsPrompt":"ok"})", "projectPath must not hold a NUL character."},
      {R"({"files":{"a\u0000.txt":"x"}})", "A file path holds a NUL character."},
  };
  for (const auto& c : refused) {
    auto wrong = request("POST", "/ide/v1/sessions/" + sid + "/context", c.body, tok);
    EXPECT_EQ(wrong.status, 400) << c.body;
    EXPECT_EQ(wrong.json()["error"]["message"], c.message) << c.body;
  }
  // One refused body also held a valid skillsPrompt, so each body must be checked as a whole
  // before anything is written.
  EXPECT_EQ(server->store().session(sid)->project_path.value_or(""), "/w/demo");
  push(R"({"files":{"nul.bin":"a\u0000b"}})");
  // The length is given because the literal holds a zero byte, at which a plain conversion would
  // stop after "a".
  EXPECT_EQ(server->store().session_files(sid).front().second, std::string("a\0b", 3));
  // 33 shifted by 20 is 34,603,008 bytes of text, more than a request may hold. This refusal needs
  // a readable message and the CORS header like the others.
  std::string big = R"({"files":{"big":")" + std::string(33u << 20, 'a') + "\"}}";
  auto huge = request("POST", "/ide/v1/sessions/" + sid + "/context", big, tok);
  EXPECT_EQ(huge.status, 413);
  EXPECT_TRUE(huge.json()["error"]["message"].is_string()) << huge.body;
  EXPECT_EQ(huge.header("Access-Control-Allow-Origin"), "vexal://localhost");
}

// The limit on the active-skills block is the one the page checks: counted in bytes, at
// session creation and at a context push alike.
TEST_F(BackendTest, SkillsPromptLimitIsThePages) {
  // The number comes from a contract file and not from a constant here, so the test follows when
  // the limit is changed there.
  const size_t limit = test::contract("session-limits.json")["skillsPromptBytes"].get<size_t>();
  std::string tok = token_for(add_user("skills@x.test"));
  std::string at_limit;
  // The text has as many bytes as the limit but half as many characters. A server that counted
  // characters would accept the one-byte-longer text below and fail the test.
  for (size_t i = 0; i < limit / 2; ++i) at_limit += "\u00e9";  // two bytes each
  ASSERT_EQ(at_limit.size(), limit);
  auto body = [](const std::string& prompt) { return dump_json(Json{{"skillsPrompt", prompt}}); };
  auto created = request("POST", "/ide/v1/sessions", body(at_limit), tok);
  ASSERT_EQ(created.status, 201) << created.body.substr(0, 200);
  std::string sid = created.json()["session"]["id"];
  auto over = request("POST", "/ide/v1/sessions", body(at_limit + "a"), tok);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["error"]["message"], "skillsPrompt is too large.");
  EXPECT_EQ(request("POST", "/ide/v1/sessions/" + sid + "/context", body(at_limit), tok).status, 200);
  EXPECT_EQ(request("POST", "/ide/v1/sessions/" + sid + "/context", body(at_limit + "a"), tok).status, 413);
}

// The title keeps the first six words of this message and loses the heading marks, so Markdown
// typed by the user does not show up in a list of chats.
TEST_F(BackendTest, TitleAndModels) {
  std::string tok = token_for(add_user("title@x.test"));
  auto t = request("POST", "/ide/v1/title", R"({"message":"## Please fix the flaky login test in auth.test.ts today"})",
                   tok);
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.json()["title"], "Please fix the flaky login test");
  auto m = request("GET", "/api/models");
  ASSERT_EQ(m.status, 200);
  // Searches the raw text, so the order of the members is checked along with their values.
  EXPECT_NE(
      m.body.find(
          R"({"id":"tevo-1.5","displayName":"Tevo 1.5","description":"Fast & versatile model for coding and reasoning","badge":"Default","isMaintenance":false})"),
      std::string::npos)
      << m.body;
  auto nodes = request("GET", "/api/backend-nodes/public").json();
  // Without a nodes file the directory names this server itself, as the default and as its first
  // node.
  EXPECT_EQ(nodes["defaultOrigin"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(nodes["nodes"][0]["url"], nodes["defaultOrigin"]);
  EXPECT_EQ(request("GET", "/api/health").json()["status"], "ok");
}

// ---- quota --------------------------------------------------------------------------------------

TEST_F(BackendTest, QuotaWindows) {
  std::string tok = token_for(add_user("q@x.test"));
  User u = *server->store().user_by_email("q@x.test");
  Json q = quota(tok);
  EXPECT_EQ(q["plan"], "free");
  EXPECT_EQ(q["planLabel"], "Free");
  EXPECT_EQ(q["fiveHour"]["used"], 0);
  EXPECT_EQ(q["fiveHour"]["limit"], 150000);
  // A window nobody has used yet reports its full five hours, as it only starts with the first
  // use.
  EXPECT_EQ(q["fiveHour"]["resetsInSeconds"], 18000);
  EXPECT_EQ(q["weekly"]["resetsAt"], "2026-01-05T00:00:00Z");  // Monday 00:00 UTC after Thu 2026-01-01
  // The clock starts on Thursday at 00:00, so four whole days remain until Monday.
  EXPECT_EQ(q["weekly"]["resetsInSeconds"], 4 * 86400);

  int64_t t0 = clock.now();
  // Usage is written straight to the store, so the amounts are exact and don't depend on what a
  // chat would cost.
  server->store().add_usage("t1", u.id, 1000, t0, 18000, week_start_monday_utc(t0));
  clock.advance(3600);
  server->store().add_usage("t2", u.id, 500, clock.now(), 18000, week_start_monday_utc(clock.now()));
  q = quota(tok);
  EXPECT_EQ(q["fiveHour"]["used"], 1500);
  // The free limit of 150,000 less 1,000 and 500.
  EXPECT_EQ(q["fiveHour"]["remaining"], 148500);
  // The second use, an hour later, does not move the window: 14,400 seconds remain, not 18,000.
  EXPECT_EQ(q["fiveHour"]["resetsInSeconds"], 18000 - 3600) << "the window runs from its first use";
  // Exactly at the end, not a second later, so the window includes its start and excludes its end.
  clock.set(t0 + 18000);
  q = quota(tok);
  EXPECT_EQ(q["fiveHour"]["used"], 0) << "the window ran out at exactly five hours";
  // The two windows run apart: the week still holds both amounts after the five-hour window has
  // emptied.
  EXPECT_EQ(q["weekly"]["used"], 1500);
  clock.set(1767571200);  // Monday 00:00 UTC
  EXPECT_EQ(quota(tok)["weekly"]["used"], 0);

  // A spent window refuses the turn before any stream starts.
  std::string sid = new_session(tok);
  // This is exactly the limit, so a window counts as spent when the usage reaches it and not only
  // when it passes it. One hour later, four of the five hours are left.
  server->store().add_usage("t3", u.id, 150000, clock.now(), 18000, week_start_monday_utc(clock.now()));
  clock.advance(3600);
  auto r = chat(tok, sid, "hi");
  // The refusal is a plain JSON answer with its own status. Once a stream had begun, the status
  // could no longer say that the limit was reached.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["error"]["message"], "5-hour usage limit reached. Resets in 4h 0m.");

  std::string boss = token_for(add_user("boss@x.test", "enterprise"));
  Json e = quota(boss);
  EXPECT_EQ(e["isAdmin"], true);
  EXPECT_EQ(e["planLabel"], "Enterprise");
  // No limit is told as null and not as a huge number, with a separate flag for the page to read.
  EXPECT_TRUE(e["fiveHour"]["limit"].is_null());
  EXPECT_TRUE(e["weekly"]["remaining"].is_null());
  EXPECT_EQ(e["weekly"]["unlimited"], true);
  User bu = *server->store().user_by_email("boss@x.test");
  // Fifty million units would spend the free limit more than 300 times over; the chat below must
  // still run.
  server->store().add_usage("t4", bu.id, 50000000, clock.now(), 18000, week_start_monday_utc(clock.now()));
  EXPECT_EQ(chat(boss, new_session(boss), "hi").status, 200);
}

TEST_F(BackendTest, ParallelTurnsLoseNoUsage) {
  // Several accounts at once, so the per-account stream cap stays out of the way.
  std::vector<std::string> toks;
  std::vector<std::string> sids;
  std::string tok = token_for(add_user("par@x.test", "pro"));
  std::string sid = new_session(tok);
  // One turn alone gives the price of a turn. The offline model answers the same prompt at the
  // same cost, so the total of the parallel ones can be foretold.
  auto one = parse_sse(chat(tok, sid, "markdown").body);
  int64_t single = quota(tok)["fiveHour"]["used"];
  ASSERT_GT(single, 0);
  ASSERT_EQ(one.back().type, "done");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // Four at a time: the cap of one account.
      if (i >= 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // A chat refused because the account's streams are all taken is tried again after 10 ms, up
      // to 50 times, so each of the eight threads should get its turn in the end.
      for (int attempt = 0; attempt < 50; ++attempt) {
        auto r = chat(tok, sid, "markdown");
        if (r.status == 200) {
          ++ok;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  // The first turn and eight parallel ones make nine. If two turns read the same old total and
  // both wrote back their sum, one would be lost and the number would be lower; refused attempts
  // must add nothing.
  EXPECT_EQ(quota(tok)["fiveHour"]["used"], single * 9);
  EXPECT_EQ(quota(tok)["weekly"]["used"], single * 9);
}

// ---- the stream --------------------------------------------------------------------------------

TEST_F(BackendTest, StreamFramingByteByByte) {
  std::string tok = token_for(add_user("sse@x.test"));
  std::string sid = new_session(tok);
  auto r = chat(tok, sid, "markdown", {{"thinkingLevel", "max"}, {"model", "tevo-2.0"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "vexal://localhost");
  // Lines end in a bare newline throughout; the pattern below counts on it.
  EXPECT_EQ(r.body.find('\r'), std::string::npos);
  // Every block is exactly an event line and one data line.
  static const std::regex kBlock(R"re(event: (content|reasoning|done|error)\ndata: [^\n]+\n\n)re");
  // Takes one block after another off the front. The match must begin exactly where the last one
  // ended, so a stray byte between two blocks fails the test and is not skipped.
  std::string rest = r.body;
  std::smatch m;
  size_t blocks = 0;
  while (!rest.empty()) {
    ASSERT_TRUE(std::regex_search(rest, m, kBlock, std::regex_constants::match_continuous)) << rest.substr(0, 200);
    rest = m.suffix();
    ++blocks;
  }
  auto events = parse_sse(r.body);
  // The test's parser must see as many events as the pattern found blocks, or the checks below
  // would pass over some.
  ASSERT_EQ(events.size(), blocks);
  EXPECT_EQ(events.front().type, "reasoning");
  EXPECT_EQ(events.back().type, "done");
  EXPECT_EQ(events.back().data, Json::object());
  std::string text;
  for (auto& e : events)
    if (e.type == "content") {
      std::string piece = e.data["text"];
      // Each piece has to be valid UTF-8 by itself: a character of several bytes may not be split
      // over two events, because each event is decoded as a JSON text of its own.
      EXPECT_TRUE(common::text::is_valid_utf8(piece));
      text += piece;
    }
  EXPECT_NE(text.find("日本語のテキスト"), std::string::npos);
  EXPECT_NE(text.find("🚀"), std::string::npos);
  EXPECT_EQ(text.substr(0, 30), "# Offline Markdown sample\n\n| L");
}

TEST_F(BackendTest, StreamEndingsAndRefusals) {
  std::string tok = token_for(add_user("end@x.test"));
  std::string sid = new_session(tok);
  // The status and headers have gone out by the time the model fails, so the failure can only be
  // told as the last event of the stream.
  auto fail = parse_sse(chat(tok, sid, "fail").body);
  ASSERT_FALSE(fail.empty());
  EXPECT_EQ(fail.back().type, "error");
  EXPECT_EQ(fail.back().data["error"], "Offline model: simulated failure.");
  // An answer that breaks off has neither closing event, which is how the page can tell it from a
  // finished one.
  auto cut = parse_sse(chat(tok, sid, "cut").body);
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.back().type, "content") << "no done, no error";

  // The last row is accepted: an unknown thinking level is not an error, unlike an unknown model.
  // An empty message leaves the text unchecked.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"hi"}],"model":"nope-9"})", 400, "Unknown model: nope-9"},
      {R"({"messages":[{"role":"system","content":"hi"}]})", 400, ""},
      {R"({"messages":"hi"})", 400, ""},
      {"not json", 400, ""},
      {R"({"messages":[{"role":"user","content":"hi"}],"model":"tevo-1.0","thinkingLevel":"weird"})", 200, ""},
  };
  for (auto& c : cases) {
    auto r = request("POST", "/ide/v1/sessions/" + sid + "/chat", c.body, tok);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.json()["error"]["message"], c.message);
    }
  }
}

TEST_F(BackendTest, ClientThatLeavesEndsTheTurn) {
  std::string tok = token_for(add_user("gone@x.test"));
  std::string sid = new_session(tok);
  int events = 0;
  std::string seen;
  {
    auto c = client();
    httplib::Headers h{{"Authorization", "Bearer " + tok}};
    std::string body = R"({"messages":[{"role":"user","content":"slow"}]})";
    httplib::Request req;
    req.method = "POST";
    req.path = "/ide/v1/sessions/" + sid + "/chat";
    req.headers = h;
    req.set_header("Content-Type", "application/json");
    req.body = body;
    // Returning false makes the client drop the connection in the middle of the answer, much as a
    // closed window would.
    req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
      seen.append(d, n);
      events = static_cast<int>(parse_sse(seen).size());
      return events < 3;  // leave after three events
    };
    httplib::Response res;
    httplib::Error err;
    c.send(req, res, err);
  }
  // More than three are possible, since one read can bring several events together.
  EXPECT_GE(events, 3);
  // The turn ends at its next write, records what it produced, and frees its stream slot.
  int64_t used = 0;
  // The server notices the loss only when it next writes, after the client has gone, so the usage
  // is polled for up to two seconds.
  for (int i = 0; i < 200 && used == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    used = quota(tok)["fiveHour"]["used"];
  }
  // What was produced before the client left is still charged, so leaving early does not make a
  // turn free; what was never produced is not.
  EXPECT_GT(used, 0);
  EXPECT_LT(used, 60 * 4) << "far less than the whole slow answer";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chat(tok, sid, "hi").status, 200) << "no stream slot leaked";
}

// One stream per account makes two overlapping chats enough to reach the limit.
class StreamCapTest : public BackendTest {
  void configure(Settings& s) override { s.max_streams_per_user = 1; }
};

TEST_F(StreamCapTest, SecondStreamOfOneAccountIsRefused) {
  std::string tok = token_for(add_user("cap@x.test"));
  std::string sid = new_session(tok);
  // On a busy machine the slow answer can start late, even after a "hi" took the one slot: whichever of
  // the two overlapping chats came second is the one refused.
  std::atomic<bool> slow_done{false};
  // Written by the thread and read only after the join, so it needs no lock.
  Reply slow_reply;
  std::thread slow([&] {
    slow_reply = chat(tok, sid, "slow");
    slow_done = true;
  });
  Reply r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Short chats are sent until one is refused or the slow one is over. The 20-second deadline
  // keeps a fault from hanging the test.
  while (!slow_done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = chat(tok, sid, "hi");
    if (r.status == 429) break;
  }
  slow.join();
  // If no short chat was refused, one of them held the slot when the slow chat arrived, so the
  // refusal must be in the slow chat's reply.
  const Reply& refused = r.status == 429 ? r : slow_reply;
  ASSERT_EQ(refused.status, 429);
  // The pointer form gives an empty text when the member is missing, so a wrong body fails the
  // comparison and does not throw.
  EXPECT_EQ(refused.json().value("/error/message"_json_pointer, ""), "Too many chats are running at once.");
}

TEST_F(StreamCapTest, TheNextChatOnTheConnectionGetsTheSlot) {
  // The slot of a chat that ended leaves the database in the background, while the connection
  // goes on to its next request: that next chat waits for it rather than find the account still
  // at its limit.
  std::string tok = token_for(add_user("cap-next@x.test"));
  std::string sid = new_session(tok);
  httplib::Client c = client();
  // One connection is kept for all requests, so the next chat follows the last with hardly a gap;
  // a new connection each time would give the slot time to be freed.
  c.set_keep_alive(true);
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";
  // Whether the slot is free in time is a race, so one success would prove little. Thirty in a row
  // must all be served.
  for (int i = 0; i < 30; ++i) {
    auto r = c.Post("/ide/v1/sessions/" + sid + "/chat",
                    {{"Authorization", "Bearer " + tok}, {"Accept", "text/event-stream"}}, body, "application/json");
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
  }
}

class MaintenanceTest : public BackendTest {
  // The catalogue is written here because the server needs it when it starts. Model m-a also
  // answers to an older name, and m-b is under maintenance.
  void configure(Settings& s) override {
    s.models_file = home.path() + "/models.json";
    std::ofstream(s.models_file) << R"({"models":[
      {"id":"m-a","displayName":"A","description":"","badge":null,"isMaintenance":false,"aliases":["old-a"]},
      {"id":"m-b","displayName":"B","description":"","badge":"New","isMaintenance":true}]})";
  }
};

TEST_F(MaintenanceTest, ModelChoices) {
  std::string tok = token_for(add_user("mm@x.test"));
  std::string sid = new_session(tok);
  // The name tevo-1.5 is not in this file, yet a page that still sends it is served. A model under
  // maintenance gives 503, which differs from the 400 for an unknown name, so the page can tell
  // "later" from "never".
  struct Case {
    std::string model;
    int status;
  } cases[] = {{"m-a", 200}, {"old-a", 200}, {"tevo-1.5", 200}, {"m-b", 503}, {"zzz", 400}};
  for (auto& c : cases) EXPECT_EQ(chat(tok, sid, "hi", {{"model", c.model}}).status, c.status) << c.model;
  // Other names a model answers to are accepted in a chat but not listed as models of their own.
  EXPECT_EQ(request("GET", "/api/models").json()["models"].size(), 2u);
}

class NodesTest : public BackendTest {
  // Four nodes, one for each case: https with extra slashes, plain http to another host, plain
  // http to the loopback address, and a scheme that is not for web requests.
  void configure(Settings& s) override {
    s.nodes_file = home.path() + "/nodes.json";
    std::ofstream(s.nodes_file) << R"([
      {"id":"eu-1","url":"https://eu.example.test//","region":"eu","label":"Frankfurt"},
      {"id":"plain","url":"http://eu2.example.test","region":"eu","label":"Plain"},
      {"id":"here","url":"http://127.0.0.1:9","region":"na","label":"Loopback"},
      {"id":"odd","url":"ftp://x.test","region":"as","label":"Odd"}])";
  }
};

TEST_F(NodesTest, DirectoryListsOnlyUrlsThePageMayCall) {
  auto j = request("GET", "/api/backend-nodes/public").json();
  std::vector<std::string> ids;
  for (auto& n : j["nodes"]) ids.push_back(n["id"]);
  // Plain http is allowed for the loopback address only. The nodes left out leave no gap, and the
  // others keep the order of the file.
  EXPECT_EQ(ids, (std::vector<std::string>{"eu-1", "here"}));
  // Both trailing slashes are gone, so a path can be appended without doubling them.
  EXPECT_EQ(j["nodes"][0]["url"], "https://eu.example.test");
  EXPECT_EQ(j["nodes"][0]["region"], "eu");
  EXPECT_EQ(j["nodes"][0]["label"], "Frankfurt");
  EXPECT_TRUE(j["nodes"][0].contains("status"));
  EXPECT_TRUE(j["nodes"][0].contains("lastChecked"));
}

// ---- an OpenAI-compatible upstream ------------------------------------------------------------

class FakeUpstream {
 public:
  // The port is bound before the thread starts, so it is known as soon as the constructor returns;
  // UpstreamTest::configure puts it into the server's settings.
  FakeUpstream() {
    svr.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      last_request = Json::parse(req.body, nullptr, false);
      auth = req.get_header_value("Authorization");
      if (status != 200) {
        res.status = status;
        // The error text repeats the key on purpose, so a test can check that the server does not
        // pass it on to the page.
        res.set_content(R"({"error":{"message":"bad key sk-secret-123"}})", "application/json");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        // The chunks are sent just as the test wrote them, so it decides where the network cuts
        // the stream, even within a character.
        for (size_t i = 0; i < chunks.size(); ++i) {
          if (!sink.write(chunks[i].data(), chunks[i].size())) {
            // A failed write means that the server has closed its side. The flag is the only sign
            // a test gets of that.
            broken = true;
            return false;
          }
          ++written;
          if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        sink.done();
        return true;
      });
    });
    port = svr.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { svr.listen_after_bind(); });
  }
  // Stopping makes the listening call return, and only then can the thread be joined; destroying a
  // thread that was not joined would end the process.
  ~FakeUpstream() {
    svr.stop();
    th.join();
  }
  httplib::Server svr;
  std::thread th;
  int port = 0;
  // The status, pause and chunks are plain members read by the handler's thread, so a test sets
  // them before it sends the chat.
  int status = 200;
  int pause_ms = 0;
  std::vector<std::string> chunks;
  // These two are atomic because a test polls them while the handler is still writing.
  std::atomic<int> written{0};
  std::atomic<bool> broken{false};
  // The last request and its key are stored before the answer begins, so a test reads them once
  // the chat has returned.
  Json last_request;
  std::string auth;
};

class UpstreamTest : public BackendTest {
 protected:
  void configure(Settings& s) override {
    // The fake provider is a member, so it is built with the fixture and already has its port when
    // the server is configured.
    s.upstream_url = "http://127.0.0.1:" + std::to_string(up.port);
    s.upstream_key_file = home.path() + "/key";
    // The file ends in a newline, as an editor would leave it. The header check below expects the
    // key without it, since a line break would spoil the header.
    std::ofstream(s.upstream_key_file) << "sk-secret-123\n";
    s.models_file = home.path() + "/models.json";
    // The list stands bare here, while the file in MaintenanceTest wraps it in an object; both
    // forms are read.
    std::ofstream(s.models_file)
        << R"([{"id":"up","displayName":"Up","provider":"upstream","upstreamModel":"gpt-x","reasoning":true}])";
  }
  FakeUpstream up;
};

TEST_F(UpstreamTest, RelaysDeltasFromACrlfStream) {
  const std::string e = "\xC3\xA9";  // é, cut between its two bytes below
  // Six writes that don't match the events: the second and third share one event, cut inside a
  // character, and the third also holds a comment line. The usage chunk has no choices, and the
  // last one comes after the end mark.
  up.chunks = {"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"}}]}\r\n\r\n",
               "data: {\"choices\":[{\"delta\":{\"content\":\"caf" + e.substr(0, 1),
               e.substr(1) + " ok\"}}]}\r\n\r\n: ping\r\n\r\n",
               "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":7}}\r\n\r\n",
               "data: [DONE]\r\n\r\n",
               "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\r\n\r\n"};
  std::string tok = token_for(add_user("up@x.test"));
  std::string sid = new_session(tok);
  auto r = chat(tok, sid, "hi", {{"thinkingLevel", "max"}});
  ASSERT_EQ(r.status, 200);
  auto ev = parse_sse(r.body);
  // One event for the reasoning, one for the content and the end. The ping, the usage and the text
  // after the end mark must not reach the page.
  ASSERT_EQ(ev.size(), 3u) << r.body;
  EXPECT_EQ(ev[0].type, "reasoning");
  EXPECT_EQ(ev[0].data["text"], "think");
  EXPECT_EQ(ev[1].type, "content");
  EXPECT_EQ(ev[1].data["text"], "caf" + e + " ok");
  EXPECT_EQ(ev[2].type, "done");
  // 11 tokens of prompt and 7 of answer. The provider's own count is charged, not an estimate made
  // from the text.
  EXPECT_EQ(quota(tok)["fiveHour"]["used"], 18) << "the usage of the final chunk";
  EXPECT_EQ(up.auth, "Bearer sk-secret-123");
  // The provider gets its own name for the model, not the id the page uses, and the level "max" is
  // sent as "high".
  EXPECT_EQ(up.last_request["model"], "gpt-x");
  EXPECT_EQ(up.last_request["stream"], true);
  EXPECT_EQ(up.last_request["reasoning_effort"], "high");
  // The server puts its own system message before the user's. It explains how to write a tool
  // call, in the same form the page later looks for in the answer.
  EXPECT_EQ(up.last_request["messages"][0]["role"], "system");
  EXPECT_NE(up.last_request["messages"][0]["content"].get<std::string>().find("<mcp_call tool=\"TOOL_NAME\">"),
            std::string::npos);
  EXPECT_EQ(up.last_request["messages"][1], Json({{"role", "user"}, {"content", "hi"}}));
}

class SilentUpstreamTest : public UpstreamTest {
  void configure(Settings& s) override {
    UpstreamTest::configure(s);
    // With 50 ms here and 300 ms between the provider's chunks, several keep-alives fall into each
    // pause.
    s.keepalive_ms = 50;
  }
};

TEST_F(SilentUpstreamTest, KeepAlivesFillSilenceAndAreIgnoredByThePage) {
  up.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
               "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n", "data: [DONE]\n\n"};
  up.pause_ms = 300;
  std::string tok = token_for(add_user("quiet@x.test"));
  auto r = chat(tok, new_session(tok), "hi");
  // A line with only a colon is a comment in an event stream: it keeps the connection busy and
  // makes no event, which is why three events are still counted below.
  EXPECT_NE(r.body.find(":\n\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find('\r'), std::string::npos);
  auto ev = parse_sse(r.body);
  ASSERT_EQ(ev.size(), 3u) << r.body;
  EXPECT_EQ(ev[0].data["text"], "a");
  EXPECT_EQ(ev[1].data["text"], "b");
  EXPECT_EQ(ev[2].type, "done");
}

TEST_F(UpstreamTest, ProviderErrorHidesItsText) {
  up.status = 401;
  std::string tok = token_for(add_user("up2@x.test"));
  auto r = chat(tok, new_session(tok), "hi");
  auto ev = parse_sse(r.body);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, "error");
  // The page learns the status number, which helps to find the cause, but none of the provider's
  // wording, which here holds the key.
  EXPECT_EQ(ev[0].data["error"], "The model provider is unavailable (status 401).");
  EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
}

TEST_F(UpstreamTest, LeavingClientStopsTheUpstream) {
  for (int i = 0; i < 200; ++i)
    up.chunks.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"tok" + std::to_string(i) + " \"}}]}\n\n");
  // 200 chunks at 10 ms each take about two seconds, long enough for the client to leave near the
  // start.
  up.pause_ms = 10;
  std::string tok = token_for(add_user("up3@x.test"));
  std::string sid = new_session(tok);
  {
    auto c = client();
    httplib::Request req;
    req.method = "POST";
    req.path = "/ide/v1/sessions/" + sid + "/chat";
    req.set_header("Authorization", "Bearer " + tok);
    req.set_header("Content-Type", "application/json");
    req.body = R"({"messages":[{"role":"user","content":"hi"}]})";
    std::string seen;
    // Asks for more only while fewer than three events have come, then drops the connection.
    req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
      seen.append(d, n);
      return parse_sse(seen).size() < 3;
    };
    httplib::Response res;
    httplib::Error err;
    c.send(req, res, err);
  }
  // Waits up to three seconds, longer than the whole answer would take, so a stream that was never
  // cut shows as a flag that stayed false.
  for (int i = 0; i < 300 && !up.broken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(up.broken) << "the upstream connection was closed";
  // All 200 would mean that the provider went on, at a cost, for a client that was gone; the
  // margin allows for chunks sent before the loss was noticed.
  EXPECT_LT(up.written.load(), 150);
}

}  // namespace

namespace {

class ShutdownTest : public BackendTest {
  // The answer has to last far longer than the five seconds allowed below, or it could end by
  // itself and prove nothing about stopping.
  void configure(Settings& s) override { s.offline_slow_ms = 1000; }  // a minute-long answer
};

TEST_F(ShutdownTest, StopEndsOpenStreamsPromptly) {
  std::string tok = token_for(add_user("stop@x.test"));
  std::string sid = new_session(tok);
  // Set when the first bytes arrive. The server is stopped only after that, so a stream is really
  // open at that moment.
  std::atomic<bool> started{false};
  std::thread reader([&] {
    auto c = client();
    httplib::Request req;
    req.method = "POST";
    req.path = "/ide/v1/sessions/" + sid + "/chat";
    req.set_header("Authorization", "Bearer " + tok);
    req.set_header("Content-Type", "application/json");
    req.body = R"({"messages":[{"role":"user","content":"slow"}]})";
    req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
      started = true;
      // The client accepts everything and never leaves by itself, so only the server can end the
      // stream.
      return true;
    };
    httplib::Response res;
    httplib::Error err;
    c.send(req, res, err);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  // Destroying the server has to end the running answer; waiting for it to finish would take about
  // a minute.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The join returns only once the client's request has ended, so it also shows that the
  // connection was closed and not left hanging.
  reader.join();
}

}  // namespace
