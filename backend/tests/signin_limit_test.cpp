// Failed sign-ins are limited per account at one address, with wider limits per address across
// accounts and per account across addresses that spare the addresses an account signed in from:
// a typo streak or a stranger's guesses lock nobody out elsewhere, and guessing from many
// addresses or behind one shared address is bounded.
#include "backend_fixture.h"
#include "sign_in_limits.h"
#include "window_counter.h"

using namespace vexal;
using namespace vexal::backend;
using namespace vexal::test;

namespace {

// Exercises the limits on failed sign-ins at three depths. Login requests first run through a
// backend set to small limits, then through one left at its defaults. After that the policy object
// is fed failures and sign-ins with explicit times, and last the in-memory counter is tested by
// itself. Each table case starts from empty counts and runs its attempts in order, so an expected
// answer depends on the steps before it in that case. The request tests pass the caller's address
// through the fixture's source_address, which is set just before a request and cleared after it.
class SignInLimitTest : public BackendTest {
 protected:
  // The three limits differ so that a refusal points to one of them. Five failures for one account
  // from five addresses reach the account limit of 5, while each account-and-address pair stands
  // at 1 of 3 and each address at 1 of 7.
  void configure(Settings& s) override {
    s.login_rate_limit = 3;
    s.login_address_limit = 7;
    s.login_account_limit = 5;
    s.login_rate_window_s = 600;
  }
  // Sends one login as if from the given address and returns its status. A 429 is also checked
  // here for its message and its Retry-After header, so every refusal in the table is covered
  // without a column for it.
  int sign_in(const std::string& from, const std::string& email, const std::string& password) {
    source_address = from;
    auto r = request("POST", "/api/auth/login", Json{{"email", email}, {"password", password}}.dump());
    source_address.clear();
    if (r.status == 429) {
      // Searching backwards from position 0 can match only at the very start, so this tests the
      // prefix and leaves the number of minutes or seconds after it open.
      EXPECT_EQ(r.json()["error"].get<std::string>().rfind("Too many sign-in attempts. Try again in ", 0), 0u)
          << r.body;
      // Checked apart from the message, since a client that waits by itself reads the header and
      // not the text.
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
  // Counts carry over from one attempt to the next within a case. In the last case three spellings
  // of one address fail and the fourth attempt is refused, which can happen only if all three were
  // counted under the same key.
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
      {"an account that signed in from a busy address keeps signing in there",
       {{"127.0.0.1", "b@x.test", true, 200},
        {"127.0.0.1", "s1@x.test", false, 401},
        {"127.0.0.1", "s2@x.test", false, 401},
        {"127.0.0.1", "s3@x.test", false, 401},
        {"127.0.0.1", "s4@x.test", false, 401},
        {"127.0.0.1", "s5@x.test", false, 401},
        {"127.0.0.1", "s6@x.test", false, 401},
        {"127.0.0.1", "s7@x.test", false, 401},
        {"127.0.0.1", "b@x.test", true, 200},
        {"127.0.0.1", "a@x.test", true, 429}}},
      {"guessing one account from many addresses meets the account limit, but not where the owner signed in",
       {{"127.0.0.9", "a@x.test", true, 200},
        {"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.2", "a@x.test", false, 401},
        {"127.0.0.3", "a@x.test", false, 401},
        {"127.0.0.4", "a@x.test", false, 401},
        {"127.0.0.5", "a@x.test", false, 401},
        {"127.0.0.6", "a@x.test", true, 429},
        {"127.0.0.9", "a@x.test", true, 200},
        {"127.0.0.6", "b@x.test", true, 200}}},
      {"e-mail case and spaces do not make a fresh account key",
       {{"127.0.0.1", "a@x.test", false, 401},
        {"127.0.0.1", " A@X.test", false, 401},
        {"127.0.0.1", "a@x.TEST ", false, 401},
        {"127.0.0.1", "a@x.test", true, 429}}},
  };
  // Only these two accounts exist. The s1 to s7 addresses in the table belong to nobody, yet they
  // answer 401 like a wrong password and still count against the address they came from.
  add_user("a@x.test");
  add_user("b@x.test");
  for (const auto& c : cases) {
    restart();  // a fresh limiter; the accounts stay
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      const auto& a = c.attempts[i];
      // Advances add up within a case: 599 and then 2 puts the last attempt 601 seconds after the
      // failures, just past the 600 second window, while the attempt before it is still inside.
      clock.advance(a.advance_s);
      EXPECT_EQ(sign_in(a.from, a.email, a.right_password ? kPassword : "wrong"), a.status)
          << c.what << ", attempt " << i + 1;
    }
  }
}

// What was reported: 300 wrong guesses of one account from 30 addresses, none refused; behind one
// shared address 100 failures by anyone refused every account's right password.
class DefaultSignInLimitTest : public BackendTest {};

// Runs on the default limits, as the class overrides nothing. The first half guesses one account
// from many addresses, the second half guesses many accounts from one address.
TEST_F(DefaultSignInLimitTest, TheReportedGuessingIsBounded) {
  add_user("owner@x.test");
  add_user("colleague@x.test");
  add_user("newcomer@x.test");
  // Returns the bare status, because here the number of refusals matters and not their wording.
  auto sign_in = [&](const std::string& from, const std::string& email, const std::string& password) {
    source_address = from;
    int status = request("POST", "/api/auth/login", Json{{"email", email}, {"password", password}}.dump()).status;
    source_address.clear();
    return status;
  };
  // Has to come before the guessing: this sign-in is what makes the address known to the account.
  // Without it the owner's last attempt below would be refused just like the stranger's.
  ASSERT_EQ(sign_in("127.0.1.1", "owner@x.test", kPassword), 200);
  int refused = 0;
  for (int a = 0; a < 30; ++a)
    for (int i = 0; i < 10; ++i)
      refused += sign_in("127.0.2." + std::to_string(a + 1), "owner@x.test", "guess " + std::to_string(i)) == 429;
  // Of the 300 guesses 30 are let through to a password check and answered as wrong; the other 270
  // must be 429.
  EXPECT_EQ(refused, 300 - 30) << "past the account limit every guess is refused";
  EXPECT_EQ(sign_in("127.0.2.31", "owner@x.test", kPassword), 429) << "a stranger's address, even with the password";
  EXPECT_EQ(sign_in("127.0.1.1", "owner@x.test", kPassword), 200) << "the owner where it signed in before";

  ASSERT_EQ(sign_in("127.0.3.1", "colleague@x.test", kPassword), 200);
  // Each guess names a different account, so no account and no pair collects more than one
  // failure. Only the count of the address grows, to 100.
  for (int i = 0; i < 100; ++i) sign_in("127.0.3.1", "stranger" + std::to_string(i) + "@x.test", "guess");
  EXPECT_EQ(sign_in("127.0.3.1", "colleague@x.test", kPassword), 200) << "an account that signed in there";
  EXPECT_EQ(sign_in("127.0.3.1", "newcomer@x.test", kPassword), 429) << "one that never did waits for the window";
  // The same account and password pass from a neighbouring address, so the refusal above came from
  // the address and not from anything held against the newcomer.
  EXPECT_EQ(sign_in("127.0.3.2", "newcomer@x.test", kPassword), 200);
}

// The policy alone, on a counter in memory with times the table gives.
TEST(SignInLimits, Table) {
  // Fail and SignIn tell the policy what happened. Refused and Open ask it for the wait and state
  // whether that should be above zero.
  enum Op { Fail, SignIn, Refused, Open };
  struct Step {
    Op op;
    const char* email;
    const char* address;
    // Counted from the start of the case and not from the step before, unlike advance_s in the
    // table above: five steps at 86400 all happen at the same moment.
    int64_t at = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"three failures refuse that account at that address only",
       {{Fail, "a", "1"},
        {Fail, "a", "1"},
        {Open, "a", "1"},
        {Fail, "a", "1"},
        {Refused, "a", "1"},
        {Open, "a", "2"},
        {Open, "b", "1"}}},
      {"guessing one account from many addresses meets the account limit",
       {{Fail, "a", "1"},
        {Fail, "a", "2"},
        {Fail, "a", "3"},
        {Fail, "a", "4"},
        {Open, "a", "6"},
        {Fail, "a", "5"},
        {Refused, "a", "6"},
        {Refused, "a", "1"},
        {Open, "b", "6"}}},
      {"strangers do not lock the owner out where it signed in",
       {{SignIn, "a", "9"},
        {Fail, "a", "1"},
        {Fail, "a", "2"},
        {Fail, "a", "3"},
        {Fail, "a", "4"},
        {Fail, "a", "5"},
        {Open, "a", "9"},
        {Refused, "a", "10"}}},
      {"the owner's own typos still count where it signed in",
       {{SignIn, "a", "9"}, {Fail, "a", "9"}, {Fail, "a", "9"}, {Fail, "a", "9"}, {Refused, "a", "9"}}},
      {"guessing across accounts from one address meets the address limit there only",
       {{Fail, "s1", "1"},
        {Fail, "s2", "1"},
        {Fail, "s3", "1"},
        {Fail, "s4", "1"},
        {Fail, "s5", "1"},
        {Fail, "s6", "1"},
        {Open, "b", "1"},
        {Fail, "s7", "1"},
        {Refused, "b", "1"},
        {Open, "b", "2"}}},
      {"an account that signed in from the busy address keeps signing in there",
       {{SignIn, "b", "1"},
        {Fail, "s1", "1"},
        {Fail, "s2", "1"},
        {Fail, "s3", "1"},
        {Fail, "s4", "1"},
        {Fail, "s5", "1"},
        {Fail, "s6", "1"},
        {Fail, "s7", "1"},
        {Open, "b", "1"},
        {Refused, "c", "1"}}},
      {"the windows pass",
       {{Fail, "a", "1", 0},
        {Fail, "a", "2", 0},
        {Fail, "a", "3", 0},
        {Fail, "a", "4", 0},
        {Fail, "a", "5", 0},
        {Refused, "a", "6", 599},
        {Open, "a", "6", 600}}},
      {"a sign-in forgives the typos at that address",
       {{Fail, "a", "1"}, {Fail, "a", "1"}, {SignIn, "a", "1"}, {Fail, "a", "1"}, {Fail, "a", "1"}, {Open, "a", "1"}}},
      {"an address is known for a while only",
       {{SignIn, "a", "9", 0},
        {Fail, "a", "1", 86400},
        {Fail, "a", "2", 86400},
        {Fail, "a", "3", 86400},
        {Fail, "a", "4", 86400},
        {Fail, "a", "5", 86400},
        {Refused, "a", "9", 86400}}},
      {"an address known to one account is not known to another",
       {{SignIn, "a", "9"},
        {Fail, "b", "1"},
        {Fail, "b", "2"},
        {Fail, "b", "3"},
        {Fail, "b", "4"},
        {Fail, "b", "5"},
        {Refused, "b", "9"}}},
  };
  for (const auto& c : cases) {
    // New counters for each case, so no failure or known address leaks into the next one.
    MemoryWindowCounter failures, known;
    // In order: 3 failures for an account at one address, 7 for an address, 5 for an account, a
    // window of 600 seconds, and 86400 seconds for which an address stays known. Both times end
    // exactly on the limit: at 599 the account is refused, at 600 it is open.
    SignInLimits limits(failures, known, {3, 7, 5, 600, 86400});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      const std::string email = std::string(st.email) + "@x.test", address = std::string("10.0.0.") + st.address;
      const int64_t now = 1000 + st.at;
      switch (st.op) {
        case Fail:
          limits.password_failed(email, address, now);
          break;
        // A sign-in has two effects that the cases rely on. It makes the address known to that
        // account, and it clears the account's failures there: two typos, a sign-in and two more
        // typos leave 2 counted, not 4, so the account stays open under the limit of 3.
        case SignIn:
          limits.signed_in(email, address, now);
          break;
        case Refused:
        case Open:
          // One check serves both questions: for Open the right side is false, so a wait of zero
          // passes and a positive one fails.
          EXPECT_EQ(limits.password_wait(email, address, now) > 0, st.op == Refused) << c.what << ", step " << i + 1;
          break;
      }
    }
  }
}

TEST(MemoryWindowCounter, StaysBoundedUnderAFloodOfHugeKeys) {
  // Ten times more live keys than the counter holds, each a 1 MiB e-mail.
  MemoryWindowCounter counter(50);
  const std::string big(1 << 20, 'x');
  // Times run from 1000 to 1049, ten keys a second, well inside the 600 second window. No key can
  // expire meanwhile, so the bound below has to come from dropping old keys.
  for (int i = 0; i < 500; ++i) counter.count(big + std::to_string(i), 1000 + i / 10, 600, 10);
  EXPECT_LE(counter.key_count(), 50u);
  // The newest keys are kept: they are the ones still counting.
  WindowCount newest = counter.read(big + "499", 1049, 600, 1);
  EXPECT_EQ(newest.count, 1);
  // The one failure was at 1049, so with a limit of 1 the whole 600 seconds are still to wait.
  EXPECT_EQ(seconds_until_allowed(newest, 1049, 600, 1), 600);
  // Windows that passed are swept out on the next counts, each key by its own window.
  counter.count("long", 5000, 86400, 1);
  // At 5600 the flood's keys are long over, the last of them having ended at 1649. Ten names are
  // reused for all 4096 counts, so the loop itself adds no more than ten keys.
  for (int i = 0; i < 4096; ++i) counter.count("k" + std::to_string(i % 10), 5000 + 600, 600, 10);
  EXPECT_LE(counter.key_count(), 10u + 1 + 1);
  // Read 700 seconds after it was counted: a sweep that applied the short keys' 600 seconds to
  // every key would have lost it.
  EXPECT_EQ(counter.read("long", 5000 + 700, 86400, 1).count, 1) << "a key with a longer window stays";
  counter.reset("long");
  EXPECT_EQ(counter.read("long", 5000 + 700, 86400, 1).count, 0);
}

TEST(MemoryWindowCounter, ReadsTheNewestWithinTheWindow) {
  MemoryWindowCounter counter;
  for (int64_t t : {100, 200, 300, 400}) counter.count("k", t, 250, 3);
  // An event counts while it is less than 250 seconds old. At 449 the one from 200 is 249 old and
  // counts; at 450 it is 250 old and does not.
  struct Case {
    int64_t now;
    int most, count;
    // The earliest of the events counted, not of all in the window: asked at 400 for at most two,
    // the answer is 300, though 200 is still inside. With nothing counted it is 0.
    int64_t oldest;
  } cases[] = {{400, 3, 3, 200}, {400, 2, 2, 300}, {449, 3, 3, 200},
               {450, 3, 2, 300}, {649, 3, 1, 400}, {650, 3, 0, 0}};
  for (const auto& c : cases) {
    WindowCount w = counter.read("k", c.now, 250, c.most);
    EXPECT_EQ(w.count, c.count) << "at " << c.now;
    EXPECT_EQ(w.oldest, c.oldest) << "at " << c.now;
  }
}

}  // namespace
