// The account pages a browser opens from the program's links: what they say,
// the forms they refuse, sign-in, the password and two-factor changes, the
// open sign-up, and the limits they share with the sign-in API.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "backend_fixture.h"
#include "crypto.h"
#include "server.h"
#include "test_support.h"

using namespace vexal;
using namespace vexal::backend;

namespace {

using test::Browser;
using test::Page;

// The backend of every test (backend_fixture.h), with a low sign-in limit and the address the
// pages' forms must come from.
class WebPages : public test::BackendTest {
 protected:
  // origin is built from port, so the base fixture's SetUp has to run first.
  void SetUp() override {
    BackendTest::SetUp();
    origin = "http://127.0.0.1:" + std::to_string(port);
  }

  // Two tests count on this number: four wrong passwords are answered before the fifth try gets
  // 429, and the fifth post to the open sign-up is refused. Change it together with their loops
  // and tables.
  void configure(Settings& s) override { s.login_rate_limit = 4; }

  Browser browser() {
    Browser b;
    b.port = port;
    b.get("/settings");  // a first visit gives the form cookie
    return b;
  }

  // Covers the password step only. An account with two-factor on gets the code page instead of the
  // 303, so tests that need such a sign-in post the code themselves.
  Browser signed_in(const std::string& email, const std::string& password) {
    Browser b = browser();
    Page p = b.post("/settings/sign-in", {{"email", email}, {"password", password}});
    EXPECT_EQ(p.status, 303) << p.body;
    return b;
  }

  User add_user(const std::string& email, const std::string& password) {
    return server->accounts().create_user(email, "", "pro", password).value.value();
  }

  // Reads the store afresh on each call, so a check sees what the last request saved. The result
  // is dereferenced unchecked: use it for accounts that exist, and ask user_by_email directly when
  // none is expected.
  User user(const std::string& email) { return *server->store().user_by_email(email); }

  // Anything but Ok gives false, including NeedsSecondFactor, so a right password does not pass
  // here while two-factor is on.
  bool api_login_ok(const std::string& email, const std::string& password) {
    return server->accounts().login(email, password).kind == Accounts::LoginResult::Kind::Ok;
  }

  // The code follows the test clock, not real time: clock.advance(30) moves to the next step and
  // so to a new code. The secret must be valid base32, since the decoded value is dereferenced.
  std::string current_code(const std::string& secret_base32) {
    return totp_code(*base32_decode(secret_base32), totp_step(clock.now()));
  }

  std::string origin;
};

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

TEST_F(WebPages, EachPageSaysWhatItIsForAndIsSentSafely) {
  struct Case {
    const char* path;
    std::vector<const char*> says;
  } cases[] = {
      {"/register", {"made by its administrator", "vexal-backend user add --email"}},
      {"/upgrade", {"Every 5 hours", "150,000 tokens", "1,000,000 tokens", "no limit", "vexal-backend user set-plan"}},
      {"/settings", {"Sign in to change your password", "name=\"password\"", "action=\"/settings/sign-in\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Built by hand because browser() would already have visited /settings; here the page under
    // test is the very first request, sent without cookies.
    Browser b;
    b.port = port;
    Page p = b.get(c.path);
    EXPECT_EQ(p.status, 200);
    for (const char* text : c.says) EXPECT_TRUE(has(p.body, text)) << text << "\n" << p.body;
    EXPECT_TRUE(has(p.header("Content-Security-Policy"), "default-src 'none'"));
    // Needs its own check: default-src does not cover form targets, so 'none' there would still
    // let a form post to another site.
    EXPECT_TRUE(has(p.header("Content-Security-Policy"), "form-action 'self'"));
    EXPECT_EQ(p.header("Cache-Control"), "no-store");
    EXPECT_EQ(p.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(has(p.body, "<script"));
  }
}

// Every case sends the right e-mail and password, so a 403 can only come from the checks on the
// form's token and origin. The last case shows that the same fields do sign in.
TEST_F(WebPages, FormsFromElsewhereOrWithoutTheirTokenDoNothing) {
  add_user("ada@x.test", "right password");
  struct Case {
    const char* name;
    std::string token;  // "" = the browser's own
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", "-", {}, 403},
      {"another token", std::string(43, 'A'), {}, 403},
      {"a foreign origin", "", {{"Origin", "https://evil.example"}}, 403},
      {"a cross-site post", "", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"its own origin", "", {{"Origin", origin}}, 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new browser for each case, so that no account cookie from an earlier one can spoil the
    // cookie count below.
    Browser b = browser();
    httplib::Params fields{{"email", "ada@x.test"}, {"password", "right password"}};
    // The dash is only a marker and is never sent as the token. A case that names no token adds no
    // field here, and the post goes out with the one the browser holds.
    if (c.token == "-")
      fields.emplace("form", "");
    else if (!c.token.empty())
      fields.emplace("form", c.token);
    Page p = b.post("/settings/sign-in", fields, c.headers);
    EXPECT_EQ(p.status, c.status) << p.body;
    // The status alone would not show that a refused post left the browser signed out, so the
    // account cookie is checked too.
    EXPECT_EQ(b.cookies.count("vexal_account"), c.status == 303 ? 1u : 0u);
  }
}

TEST_F(WebPages, PasswordChangeNeedsTheCurrentOneAndSignOutEndsTheSignIn) {
  add_user("ada@x.test", "first password");
  Browser b = signed_in("ada@x.test", "first password");
  EXPECT_TRUE(has(b.get("/settings").body, "Signed in as <b>ada@x.test</b>"));

  // The rows run in order on one account and one sign-in. The three refusals come first and must
  // leave "first password" valid, because the last row still gives it as the current one.
  struct Case {
    const char* current;
    const char* password;
    const char* repeat;
    int status;
    const char* says;
  } cases[] = {
      {"wrong password", "second password", "second password", 403, "current password is not right"},
      {"first password", "second password", "other password", 400, "two new passwords differ"},
      {"first password", "short", "short", 400, "at least 8 characters"},
      {"first password", "second password", "second password", 200, "Your password was changed."},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Page p = b.post("/settings/password", {{"current", c.current}, {"password", c.password}, {"repeat", c.repeat}});
    EXPECT_EQ(p.status, c.status);
    EXPECT_TRUE(has(p.body, c.says)) << p.body;
  }
  // The word searched for is a field name and also part of most values posted above, so a logged
  // field name or one of those values would be found. Reading the text also ends the capture.
  EXPECT_FALSE(has(::testing::internal::GetCapturedStderr(), "password")) << "nothing of the forms is logged";
  EXPECT_TRUE(api_login_ok("ada@x.test", "second password"));
  EXPECT_FALSE(api_login_ok("ada@x.test", "first password"));

  // Copied before signing out, because the browser then drops the cookie and the token could no
  // longer be tried against the server.
  const std::string account = b.cookies["vexal_account"];
  EXPECT_EQ(b.post("/settings/sign-out", {}).status, 303);
  EXPECT_EQ(b.cookies.count("vexal_account"), 0u);
  EXPECT_FALSE(server->accounts().authenticate(account)) << "the sign-in of the page ended with it";
  EXPECT_TRUE(has(b.get("/settings").body, "action=\"/settings/sign-in\""));
}

TEST_F(WebPages, TwoFactorGoesOnWithACurrentCodeAndOffWithOne) {
  add_user("ada@x.test", "a password");
  Browser b = signed_in("ada@x.test", "a password");
  Page setup = b.post("/settings/two-factor/start", {});
  std::smatch m;
  // 32 base32 characters of 5 bits each are 160 bits, a secret of 20 bytes. ASSERT stops the test
  // here, since all later steps need the match.
  ASSERT_TRUE(std::regex_search(setup.body, m, std::regex("<pre>([A-Z2-7]{32})</pre>"))) << setup.body;
  // A copy, because m only points into the page's text and is used again for later pages.
  const std::string secret = m[1];
  EXPECT_TRUE(has(setup.body, "otpauth://totp/Vexal:ada%40x.test?secret=" + secret));
  EXPECT_FALSE(user("ada@x.test").totp_enabled) << "nothing is stored before a code confirms it";

  // The secret goes back to the server with the code, as the start page stored nothing. The wrong
  // code is picked so that it differs from the current one even if that happens to be 000000.
  Page wrong = b.post("/settings/two-factor/on",
                      {{"secret", secret}, {"code", current_code(secret) == "000000" ? "111111" : "000000"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(has(wrong.body, "does not match"));
  EXPECT_FALSE(user("ada@x.test").totp_enabled);

  Page on = b.post("/settings/two-factor/on", {{"secret", secret}, {"code", current_code(secret)}});
  EXPECT_EQ(on.status, 200) << on.body;
  // Ten backup codes, one to a line, each of ten characters and a newline; the first ten
  // characters of the match are therefore the first code.
  ASSERT_TRUE(std::regex_search(on.body, m, std::regex("<pre>((?:[a-z2-7]{10}\n){10})</pre>"))) << on.body;
  const std::string backup = std::string(m[1]).substr(0, 10);
  EXPECT_TRUE(user("ada@x.test").totp_enabled);
  EXPECT_EQ(server->accounts().login("ada@x.test", "a password").kind, Accounts::LoginResult::Kind::NeedsSecondFactor);

  // A new browser signs in with password and code.
  Browser other = browser();
  // The password is right, but the answer is the code form rather than a redirect. Its tempToken
  // ties the code posted next to this password step.
  Page code = other.post("/settings/sign-in", {{"email", "ada@x.test"}, {"password", "a password"}});
  ASSERT_TRUE(std::regex_search(code.body, m, std::regex("name=\"tempToken\" value=\"([^\"]+)\""))) << code.body;
  clock.advance(30);  // the code used to turn it on does not sign in again
  EXPECT_EQ(other.post("/settings/sign-in/code", {{"tempToken", m[1]}, {"code", current_code(secret)}}).status, 303);
  EXPECT_TRUE(has(other.get("/settings").body, "Two-factor sign-in is <b>on</b>"));

  Page refused = b.post("/settings/two-factor/off", {{"code", "nonsense"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(user("ada@x.test").totp_enabled);
  // A backup code is accepted in place of a current one. The browser is still the one that turned
  // two-factor on, so its sign-in has outlived that change.
  Page off = b.post("/settings/two-factor/off", {{"code", backup}});
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(has(off.body, "Two-factor sign-in is off."));
  EXPECT_FALSE(user("ada@x.test").totp_enabled);
  EXPECT_TRUE(api_login_ok("ada@x.test", "a password"));
}

// A token won with the old password or before the second factor changed must not outlive the
// change: the account's IDE tokens and pending two-factor sign-ins end, the page that made the
// change stays signed in (the command line keeps none), and a refused change ends nothing.
TEST_F(WebPages, ChangingThePasswordOrSecondFactorEndsTheOtherSignIns) {
  struct Case {
    const char* what;
    bool two_factor_before;
    // Makes the change with the browser `b` signed in as `u`.
    std::function<void(Browser& b, const User& u, const std::string& secret)> change;
    // ends_others covers the account's IDE tokens and its pending two-factor sign-in; keeps_page
    // covers the browser's own sign-in. Refused changes have false and true, command line changes
    // true and false.
    bool ends_others, keeps_page;
  };
  // Returns a function that runs later, in the loop, so the arguments are captured by value. It
  // starts the real program on the database file the running server uses, so the server has to
  // notice a change made by another process.
  auto cli = [this](const std::string& args, const std::string& input = "") {
    return [this, args, input](Browser&, const User& u, const std::string&) {
      int st = -1;
      std::string cmd = std::string(VEXAL_BACKEND_EXE) + " " + args + " --email " + u.email + " --db " +
                        server->settings().db_path + " 2>&1";
      // The password is piped to standard input. It stands in single quotes, so it must not
      // contain one itself. The pipeline's exit status is that of its last command, the backend.
      if (!input.empty()) cmd = "printf '%s\\n' '" + input + "' | " + cmd;
      std::string out = test::run_command(cmd, &st);
      EXPECT_EQ(st, 0) << out;
    };
  };
  // A code of "current" is a placeholder, filled in only when the change runs: the secret does not
  // exist yet when the table is built, and the code depends on the clock at that moment.
  auto form = [this](const std::string& path, const httplib::Params& fields, int status) {
    return [this, path, fields, status](Browser& b, const User&, const std::string& secret) {
      httplib::Params f = fields;
      if (f.count("code") && f.find("code")->second == "current") {
        // Params can hold a key twice, so without the erase both the placeholder and the real code
        // would be sent.
        f.erase("code");
        clock.advance(30);  // a step the sign-in has not used
        f.emplace("code", current_code(secret));
      }
      Page p = b.post(path, f);
      EXPECT_EQ(p.status, status) << p.body;
    };
  };
  // 20 bytes give 32 base32 characters, the same form as a secret from the set-up page. It can be
  // posted without visiting that page, because the form itself carries the secret.
  const std::string new_secret = base32(std::string(20, 'k'));
  Case cases[] = {
      {"the password changed on the settings page", false,
       form("/settings/password",
            {{"current", "first password"}, {"password", "second password"}, {"repeat", "second password"}}, 200),
       true, true},
      {"the password changed on the settings page with two-factor on", true,
       form("/settings/password",
            {{"current", "first password"}, {"password", "second password"}, {"repeat", "second password"}}, 200),
       true, true},
      {"the password set from the command line", false, cli("user set-password", "second password"), true, false},
      {"two-factor turned on on the settings page", false,
       [&](Browser& b, const User&, const std::string&) {
         Page p = b.post("/settings/two-factor/on", {{"secret", new_secret}, {"code", current_code(new_secret)}});
         EXPECT_EQ(p.status, 200) << p.body;
       },
       true, true},
      {"two-factor turned off on the settings page", true, form("/settings/two-factor/off", {{"code", "current"}}, 200),
       true, true},
      {"two-factor turned on from the command line", false, cli("user totp-enable"), true, false},
      {"two-factor turned off from the command line", true, cli("user totp-disable"), true, false},
      {"a wrong current password", true,
       form("/settings/password",
            {{"current", "wrong password"}, {"password", "second password"}, {"repeat", "second password"}}, 403),
       false, true},
      {"a wrong code to turn two-factor off", true, form("/settings/two-factor/off", {{"code", "000000x"}}, 403), false,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string email = "case" + std::to_string(++n) + "@x.test";
    User u = add_user(email, "first password");
    User other = add_user("other" + std::to_string(n) + "@x.test", "first password");
    std::string secret;
    // Done before any sign-in, since turning two-factor on is itself a change that could end the
    // sign-ins this case sets up.
    if (c.two_factor_before) secret = server->accounts().enable_totp(u.id, u.email).secret_base32;
    // The page signs in (with a code when two-factor is on), the IDE holds two tokens, and a
    // two-factor sign-in waits for its code.
    Browser b = browser();
    // Without two-factor this post already signs the page in; with it, the answer only holds the
    // tempToken for the code step.
    Page step = b.post("/settings/sign-in", {{"email", email}, {"password", "first password"}});
    if (c.two_factor_before) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(step.body, m, std::regex("name=\"tempToken\" value=\"([^\"]+)\"")));
      clock.advance(30);
      ASSERT_EQ(b.post("/settings/sign-in/code", {{"tempToken", m[1]}, {"code", current_code(secret)}}).status, 303);
    }
    ASSERT_EQ(b.cookies.count("vexal_account"), 1u);
    // Two tokens show that a change ends all of the account's tokens and not just one; the other
    // account's token shows that it ends no more than that.
    const std::string ide1 = token_for(u), ide2 = token_for(u), elsewhere = token_for(other);
    std::string pending;
    if (c.two_factor_before) pending = server->accounts().login(email, "first password").temp_token;

    c.change(b, u, secret);

    EXPECT_EQ(request("GET", "/ide/v1/quota", "", ide1).status, c.ends_others ? 401 : 200);
    EXPECT_EQ(request("GET", "/ide/v1/quota", "", ide2).status, c.ends_others ? 401 : 200);
    EXPECT_EQ(request("GET", "/ide/v1/quota", "", elsewhere).status, 200) << "another account's sign-in";
    EXPECT_EQ(has(b.get("/settings").body, "Signed in as"), c.keeps_page) << "the page that made the change";
    if (!pending.empty()) {
      // Moves on again so that no code is used twice. In the case that turns two-factor off, the
      // sign-in, the change and this check each advance 30 seconds, 90 in all.
      clock.advance(30);
      auto r = server->accounts().login_second_factor(pending, current_code(secret));
      // Only Expired is compared: after a refused change the pending sign-in must not have
      // expired, whatever else the result may be.
      EXPECT_EQ(r.kind == Accounts::SecondFactorResult::Kind::Expired, c.ends_others) << "the pending sign-in";
    }
  }
}

// Wrong passwords on the page and through the sign-in API count together.
TEST_F(WebPages, FailuresCountAgainstTheSignInLimits) {
  add_user("ada@x.test", "right password");
  Browser b = signed_in("ada@x.test", "right password");
  // The successful sign-in above uses up none of the four tries. The next post has the right
  // password and still gets 429, so the limit is applied before the password can count.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(b.post("/settings/password", {{"current", "guess " + std::to_string(i)},
                                            {"password", "new password x"},
                                            {"repeat", "new password x"}})
                  .status,
              403);
  Page limited = b.post("/settings/password",
                        {{"current", "right password"}, {"password", "new password x"}, {"repeat", "new password x"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(has(limited.body, "Too many sign-in attempts. Try again in 10 minutes."));
  EXPECT_FALSE(api_login_ok("ada@x.test", "new password x")) << "nothing changed while limited";

  // This browser has none of the first one's cookies, so the refusal cannot come from anything
  // kept there.
  Browser fresh = browser();
  Page sign_in = fresh.post("/settings/sign-in", {{"email", "ada@x.test"}, {"password", "right password"}});
  EXPECT_EQ(sign_in.status, 429) << "the account's limit holds on the sign-in form too";

  httplib::Client api("127.0.0.1", port);
  auto r = api.Post("/api/auth/login", R"({"email":"ada@x.test","password":"right password"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429) << "and on the sign-in API";

  // One second past the 10 minutes the page names. The old password then works as the current one,
  // which also shows that the limited post changed nothing.
  clock.advance(601);
  EXPECT_EQ(b.post("/settings/password",
                   {{"current", "right password"}, {"password", "new password x"}, {"repeat", "new password x"}})
                .status,
            200);
}

TEST_F(WebPages, ClosedSignUpMakesNoAccount) {
  // browser() brings the form cookie; a post that failed the form check would get the same 403 for
  // another reason.
  Browser b = browser();
  Page p = b.post("/register", {{"email", "new@x.test"}, {"password", "long password"}, {"repeat", "long password"}});
  EXPECT_EQ(p.status, 403);
  EXPECT_FALSE(server->store().user_by_email("new@x.test"));
}

class OpenSignUp : public WebPages {
  void configure(Settings& s) override {
    // The base call keeps the limit of 4, which the last row of the test below relies on.
    WebPages::configure(s);
    s.open_registration = true;
  }
};

TEST_F(OpenSignUp, MakesAFreeAccountWithinLimits) {
  Browser b;
  b.port = port;
  Page form = b.get("/register");
  EXPECT_TRUE(has(form.body, "action=\"/register\""));
  // The order matters. Refused and successful posts count alike, so four rows use up the limit and
  // the fifth gets 429 although its fields are good. The third row's address is stored in lower
  // case, which makes the fourth a duplicate.
  struct Case {
    const char* email;
    const char* password;
    const char* repeat;
    int status;
    const char* says;
  } cases[] = {
      {"new@x.test", "long password", "other password", 400, "The two passwords differ."},
      {"not an address", "long password", "long password", 400, "not an e-mail address"},
      {"New@X.test", "long password", "long password", 201, "The account new@x.test is ready."},
      {"new@x.test", "long password", "long password", 400, "already exists"},
      {"late@x.test", "long password", "long password", 429, "Too many attempts. Try again in 10 minutes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Page p = b.post("/register", {{"email", c.email}, {"password", c.password}, {"repeat", c.repeat}});
    EXPECT_EQ(p.status, c.status);
    EXPECT_TRUE(has(p.body, c.says)) << p.body;
  }
  User made = user("new@x.test");
  EXPECT_EQ(made.plan, "free");
  EXPECT_TRUE(api_login_ok("new@x.test", "long password"));
  EXPECT_FALSE(server->store().user_by_email("late@x.test"));
}

}  // namespace
