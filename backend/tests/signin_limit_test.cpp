// Failed sign-ins are limited per account at one address, with a much higher limit per
// address across accounts: a typo streak or a stranger's guesses lock nobody out elsewhere.
#include "backend_fixture.hpp"
#include "rate_limiter.hpp"

using namespace vexal;
using namespace vexal::backend;
using namespace vexal::test;

namespace {

class SignInLimitTest : public BackendTest {
 protected:
  void configure(Settings& s) override {
    s.login_rate_limit = 3;
    s.login_address_limit = 7;
    s.login_rate_window_s = 600;
  }
  int sign_in(const std::string& from, const std::string& email, const std::string& password) {
    source_address = from;
    auto r = request("POST", "/api/auth/login", Json{{"email", email}, {"password", password}}.dump());
    source_address.clear();
    if (r.status == 429) {
      EXPECT_EQ(r.json()["error"].get<std::string>().rfind("Too many sign-in attempts. Try again in ", 0), 0u)
          << r.body;
      EXPECT_FALSE(r.header("Retry-After").empty());
    }
    return r.status;
  }
};

TEST_F(SignInLimitTest, Table) {
  struct Attempt {
    const char* from;
    const char* email;
    bool right_password;
    int status;
    int advance_s = 0;  // the clock moves this far first
  };
  struct Case {
    const char* what;
    std::vector<Attempt> attempts;
  } cases[] = {
      {"three wrong passwords lock that account at that address, the right one included",
       {{"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", true, 429}}},
      {"another account at the same address still signs in",
       {{"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "b@x.test", true, 200},
        {"127.0.0.1", "b@x.test", false, 401}}},
      {"the same account from another address still signs in",
       {{"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.2", "a@x.test", true, 200}}},
      {"after the window the right password is accepted again",
       {{"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", "a@x.test", true, 429, 599},
        {"127.0.0.1", "a@x.test", true, 200, 2}}},
      {"spraying across accounts from one address meets the address limit there only",
       {{"127.0.0.1", "s1@x.test", false, 401},
        {"127.0.0.1", "s2@x.test", false, 401},
        {"127.0.0.1", "s3@x.test", false, 401},
        {"127.0.0.1", "s4@x.test", false, 401},
        {"127.0.0.1", "s5@x.test", false, 401},
        {"127.0.0.1", "s6@x.test", false, 401},
        {"127.0.0.1", "s7@x.test", false, 401},
        {"127.0.0.1", "b@x.test", true, 429},
        {"127.0.0.2", "b@x.test", true, 200}}},
      {"e-mail case and spaces do not make a fresh account key",
       {{"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", " A@X.test", false, 401},
        {"127.0.0.1", "a@x.TEST ", false, 401},
        {"127.0.0.1", "a@x.test", true, 429}}},
  };
  add_user("a@x.test");
  add_user("b@x.test");
  for (const auto& c : cases) {
    restart();  // a fresh limiter; the accounts stay
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      const auto& a = c.attempts[i];
      clock.advance(a.advance_s);
      EXPECT_EQ(sign_in(a.from, a.email, a.right_password ? kPassword : "wrong"), a.status)
          << c.what << ", attempt " << i + 1;
    }
  }
}

TEST(RateLimiter, StaysBoundedUnderAFloodOfHugeKeys) {
  RateLimiter limiter(1000);
  const std::string big(1 << 20, 'x');  // a 1 MiB e-mail
  for (int i = 0; i < 5000; ++i) limiter.hit(big + std::to_string(i), 1000 + i / 100, 10, 600);
  EXPECT_LE(limiter.key_count(), 1000u);
  // The newest keys are kept: they are the ones still counting.
  EXPECT_EQ(limiter.blocked_for(big + "4999", 1049, 1, 600), 600);
  // Windows that passed are swept out on the next hits.
  for (int i = 0; i < 4096; ++i) limiter.hit("k" + std::to_string(i % 10), 5000, 10, 600);
  EXPECT_LE(limiter.key_count(), 10u + 1);
}

}  // namespace
