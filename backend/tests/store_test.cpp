// One table of cases, run against both stores: SQLite (a file) and PostgreSQL (a database of
// the test run's server). Where two nodes could race, the case opens the database twice, as two
// nodes do, and races threads across both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "store.h"
#include "stream_slots.h"
#include "test_support.h"

using namespace vexal;
using namespace vexal::backend;
using vexal::test::TempDatabase;
using vexal::test::TempHome;
using namespace std::string_literals;

namespace {

// Holds the SQLite and PostgreSQL stores to one contract. Each entry of cases() is a name and a
// function that gets a StoreEnv, and the parameterized test at the end runs every entry once per
// database kind with an environment of its own. The environment opens up to two stores on the same
// database, which stand for two nodes, and cases write through one and read through the other to
// show that the result is in the database and not in one store's memory. Where exactly one caller
// may win, race() spreads threads over both stores and counts the winners.
class StoreEnv {
 public:
  // A database on the server is made only for the "postgresql" kind; every other value means a
  // file in the temporary home, so the SQLite runs need no server.
  explicit StoreEnv(const std::string& kind) {
    if (kind == "postgresql") {
      db_.emplace();
      location_ = db_->url();
    } else {
      location_ = home_.path() + "/data/backend.db";
    }
  }
  // The store as one node opens it; `second()` is another node on the same database.
  Store& first() { return open(a_); }
  Store& second() { return open(b_); }
  // Adds an account through the first node and returns it with the id it was given. A refused
  // insert throws, which ends the case at its setup instead of letting it go on with an id that
  // belongs to nobody.
  User user(const std::string& email) {
    User u;
    u.email = email;
    u.password_hash = "h";
    u.plan = "free";
    u.created_at = 100;
    auto made = first().create_user(u);
    if (!made) throw std::runtime_error("no user " + email);
    return *made;
  }

 private:
  // Opens a node's store on first use and hands out the same one from then on. Nothing guards the
  // pointer, so the first call for each node has to be made while a single thread is running.
  Store& open(std::unique_ptr<Store>& s) {
    if (!s) s = open_store({location_, 8, 5000});
    return *s;
  }
  TempHome home_;
  std::optional<TempDatabase> db_;
  std::string location_;
  // Declared last and therefore destroyed first: both stores close before the database or the
  // folder they work on is removed.
  std::unique_ptr<Store> a_, b_;
};

// Runs `n` threads, each on one of the two nodes in turn, all released at once; returns how
// many of them `f` said won.
int race(StoreEnv& env, int n, const std::function<bool(Store&)>& f) {
  // Both stores are opened here, before any thread starts, because opening on first use is not
  // guarded. After this a racing function may call first() and second() itself, as some cases do
  // to reach the other node.
  Store& a = env.first();
  Store& b = env.second();
  std::atomic<int> ready{0}, won{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      // Odd threads take the second node and even ones the first, so 8 threads put 4 on each.
      Store& s = i % 2 ? b : a;
      // Each thread reports in and then spins until it is released. The start signal is given only
      // once all have reported, so that their calls overlap instead of following the order in
      // which the threads were made.
      ++ready;
      while (!go) std::this_thread::yield();
      try {
        if (f(s)) ++won;
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the whole test program. Here it fails the test
        // and the thread counts as not having won, so a losing call has to report its loss by its
        // result and not by throwing.
        ADD_FAILURE() << e.what();
      }
    });
  while (ready < n) std::this_thread::yield();
  go = true;
  for (auto& t : ts) t.join();
  return won;
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores, as GoogleTest asks.
struct StoreCase {
  const char* name;
  std::function<void(StoreEnv&)> run;
};

// The list is built on the first call and kept. The suite passes around an index into it, so the
// range of indexes, the test names and the run all have to see the same list in the same order.
const std::vector<StoreCase>& cases() {
  static const std::vector<StoreCase> c = {
      {"Accounts",
       [](StoreEnv& env) {
         Store& s = env.first();
         User u = env.user("Ada@Example.test");
         EXPECT_GT(u.id, 0);
         User again;
         again.email = "ada@example.TEST";
         again.password_hash = "x";
         EXPECT_FALSE(s.create_user(again)) << "the e-mail is taken whatever its case";
         // A missing account turns into a default one here, so a failed lookup shows as a wrong id
         // instead of reading an empty optional.
         EXPECT_EQ(s.user_by_email("ADA@example.test").value_or(User{}).id, u.id);
         // Case is ignored for comparing only: the address comes back in the spelling it was first
         // given.
         EXPECT_EQ(s.user_by_id(u.id).value_or(User{}).email, "Ada@Example.test");
         EXPECT_FALSE(s.user_by_id(u.id + 1000));
         EXPECT_FALSE(s.user_by_email("nobody@example.test"));
         // The s suffix makes a string that keeps the zero byte; as a plain literal it would end
         // at "ada". The store has to answer that there is no such account, not throw.
         EXPECT_FALSE(s.user_by_email("ada\0@example.test"s)) << "text no store keeps finds nothing";
         User b = env.user("zoë@example.test");
         EXPECT_EQ(s.count_users(), 2);
         EXPECT_EQ(s.user_emails(10), (std::vector<std::string>{"Ada@Example.test", "zoë@example.test"}));
         EXPECT_EQ(s.user_emails(1).size(), 1u);
         EXPECT_TRUE(s.set_plan(b.id, "pro"));
         EXPECT_FALSE(s.set_plan(b.id + 1000, "pro"));
         s.set_password_hash(b.id, "$argon2id$new");
         // Read through the other node, so the changes must have reached the database.
         User read = *env.second().user_by_id(b.id);
         EXPECT_EQ(read.plan, "pro");
         EXPECT_EQ(read.password_hash, "$argon2id$new");
         EXPECT_EQ(read.created_at, 100);
       }},
      {"TwoFactorStepsMoveForwardOnly",
       [](StoreEnv& env) {
         Store& s = env.first();
         User u = env.user("t@example.test");
         // Zero bytes and a byte that is not valid UTF-8: the secret would be cut short or refused
         // if it were handled as text anywhere on the way.
         const std::string sealed = "\x00\xff\x10 sealed \x00 bytes"s;
         s.set_totp(u.id, sealed, true);
         User r = *s.user_by_id(u.id);
         EXPECT_EQ(r.totp_secret_sealed, sealed) << "bytes come back as they went";
         EXPECT_TRUE(r.totp_enabled);
         // A step is accepted only when it is higher than the last one accepted. After 500, both
         // 500 and 499 are refused and 501 passes, whichever node is asked.
         EXPECT_TRUE(s.advance_totp_step(u.id, 500));
         EXPECT_FALSE(s.advance_totp_step(u.id, 500)) << "a step is used once";
         EXPECT_FALSE(s.advance_totp_step(u.id, 499));
         EXPECT_TRUE(env.second().advance_totp_step(u.id, 501));
         EXPECT_FALSE(s.advance_totp_step(u.id, 501)) << "nor on another node";
         // Turning the second factor off also sets the last step back to 0, so steps used with the
         // old secret do not hold back a new one.
         s.set_totp(u.id, "", false);
         r = *s.user_by_id(u.id);
         EXPECT_EQ(r.totp_secret_sealed, "");
         EXPECT_FALSE(r.totp_enabled);
         EXPECT_EQ(r.totp_last_step, 0);
       }},
      {"BackupCodesAreUsedOnce",
       [](StoreEnv& env) {
         Store& s = env.first();
         User u = env.user("b@example.test"), other = env.user("o@example.test");
         // The list names m2 twice, and storing it must not fail on the repeat.
         s.replace_backup_codes(u.id, {"m1", "m2", "m2"});
         s.replace_backup_codes(other.id, {"m3"});
         EXPECT_TRUE(s.use_backup_code(u.id, "m1", 10));
         // The use was recorded through the first node and is refused on the second: the mark is
         // in the database.
         EXPECT_FALSE(env.second().use_backup_code(u.id, "m1", 11));
         EXPECT_FALSE(s.use_backup_code(u.id, "m3", 12)) << "another account's code";
         EXPECT_FALSE(s.use_backup_code(u.id, "m9", 12));
         s.replace_backup_codes(u.id, {"m1"});
         EXPECT_TRUE(s.use_backup_code(u.id, "m1", 13)) << "a new set starts unused";
         EXPECT_FALSE(s.use_backup_code(u.id, "m2", 13)) << "the old set is gone";
         // An empty list is a valid set and leaves the account without any codes.
         s.replace_backup_codes(u.id, {});
         EXPECT_FALSE(s.use_backup_code(u.id, "m1", 14));
       }},
      {"TokensPendingSignInsAndDesktopCodes",
       [](StoreEnv& env) {
         Store& s = env.first();
         Store& other = env.second();
         User u = env.user("k@example.test");
         s.put_token("h1", {u.id, 10, 10, 1000});
         auto t = other.token("h1");
         ASSERT_TRUE(t);
         EXPECT_EQ(t->user_id, u.id);
         EXPECT_EQ(t->expires_at, 1000);
         // Changes only the time of last use, and the other node sees it at once.
         other.touch_token("h1", 50);
         EXPECT_EQ(s.token("h1")->last_used_at, 50);
         other.delete_token("h1");
         EXPECT_FALSE(s.token("h1")) << "a token ended on one node is gone on the other";

         s.put_pending("p1", {u.id, 5000, 0});
         EXPECT_EQ(other.bump_pending_attempts("p1"), 1);
         EXPECT_EQ(s.bump_pending_attempts("p1"), 2);
         EXPECT_EQ(s.pending("p1")->attempts, 2);
         // An id that is not there answers with a huge count, at least 1048576, instead of 0 or an
         // error. A caller that compares the result with its limit of attempts then refuses
         // without a case of its own.
         EXPECT_GE(s.bump_pending_attempts("missing"), 1 << 20);
         // The sweep is measured against the new entry's end: 9000 less an hour is 5400, and p1
         // ended at 5000.
         s.put_pending("p2", {u.id, 9000, 0});  // sweeps what ended an hour before it
         EXPECT_FALSE(s.pending("p1"));
         s.delete_pending("p2");
         EXPECT_FALSE(s.pending("p2"));

         s.put_desktop_code("c1", {u.id, "challenge", 700});
         // Taking reads and removes in one step, so the second take below finds nothing, even
         // through another node.
         auto c = other.take_desktop_code("c1");
         ASSERT_TRUE(c);
         EXPECT_EQ(c->challenge, "challenge");
         EXPECT_EQ(c->expires_at, 700);
         EXPECT_FALSE(s.take_desktop_code("c1"));
       }},
      // What a change of password or second factor ends: the account's tokens but the one kept, its
      // pending two-factor sign-ins and its unexchanged desktop codes; nothing of another account.
      {"RevokingOtherSignInsLeavesTheKeptTokenAndOtherAccounts",
       [](StoreEnv& env) {
         Store& store = env.first();
         const int64_t a = env.user("a@example.test").id, b = env.user("b@example.test").id;
         // Three tokens, with the middle one to be kept, so that one made before it and one made
         // after it must both go.
         for (const char* t : {"a1", "a2", "a3"}) store.put_token(t, TokenRecord{a, 1, 1, 100});
         store.put_token("b1", TokenRecord{b, 1, 1, 100});
         store.put_pending("pa", PendingSignIn{a, 100, 0});
         store.put_pending("pb", PendingSignIn{b, 100, 0});
         store.put_desktop_code("da", DesktopCode{a, "c", 100});
         store.put_desktop_code("db", DesktopCode{b, "c", 100});

         // The result counts tokens only: a1 and a3 make 2, although a pending sign-in and a
         // desktop code go in the same call.
         EXPECT_EQ(env.second().revoke_other_sign_ins(a, "a2"), 2);
         EXPECT_FALSE(store.token("a1"));
         EXPECT_TRUE(store.token("a2")) << "the kept token";
         EXPECT_FALSE(store.token("a3"));
         EXPECT_FALSE(store.pending("pa"));
         EXPECT_FALSE(store.take_desktop_code("da"));
         EXPECT_TRUE(store.token("b1")) << "another account's";
         EXPECT_TRUE(store.pending("pb"));
         EXPECT_TRUE(store.take_desktop_code("db"));

         // An empty name keeps nothing, so the a2 that was spared before is now the 1 that is
         // removed. A further call has nothing left and answers 0.
         EXPECT_EQ(store.revoke_other_sign_ins(a, ""), 1) << "none kept";
         EXPECT_FALSE(store.token("a2"));
         EXPECT_EQ(store.revoke_other_sign_ins(a, ""), 0);
         EXPECT_TRUE(store.token("b1"));
       }},
      {"WhatATurnReadsAtOnce",
       [](StoreEnv& env) {
         Store& s = env.first();
         User u = env.user("turn@example.test"), other = env.user("other@example.test");
         s.put_token("tok-u", {u.id, 1, 2, 3});
         s.put_token("tok-o", {other.id, 1, 2, 3});
         // Finds the token and its account in one call, and answers empty when the token is
         // unknown.
         auto tu = env.second().token_user("tok-u");
         ASSERT_TRUE(tu);
         EXPECT_EQ(tu->token.expires_at, 3);
         EXPECT_EQ(tu->user.email, "turn@example.test");
         EXPECT_FALSE(s.token_user("tok-none"));
         IdeSessionRecord r;
         r.id = "ses_t";
         r.user_id = u.id;
         r.skills_prompt = "brief";
         s.create_session(r);
         s.merge_session_files("ses_t", {{"a", "A"}, {"b", "B"}}, 5, 64);
         s.add_usage("turn", u.id, 11, 1767225600, 18000, 1766966400);

         // Gathers in one call what a turn needs: who the token belongs to, the session, its files
         // and both usage windows. The values were written through the first node and are read
         // through the second.
         TurnReads mine = env.second().turn_reads("tok-u", "ses_t");
         ASSERT_TRUE(mine.who);
         EXPECT_EQ(mine.who->user.id, u.id);
         ASSERT_TRUE(mine.session);
         EXPECT_EQ(mine.session->skills_prompt, std::optional<std::string>("brief"));
         EXPECT_EQ(mine.files.size(), 2u);
         EXPECT_EQ(mine.five_hour.used, 11);
         EXPECT_EQ(mine.week.window_start, 1766966400);
         EXPECT_TRUE(mine.week.open);

         // The reads hold no snapshot past their end: what is written after them shows in the
         // next reads on the same store, together or one by one.
         s.add_usage("turn-2", u.id, 5, 1767225601, 18000, 1766966400);
         s.merge_session_files("ses_t", {{"c", "C"}}, 6, 64);
         // The second round of writes has to show: 11 and 5 make 16, and a third file has joined
         // the two.
         TurnReads later = env.second().turn_reads("tok-u", "ses_t");
         EXPECT_EQ(later.five_hour.used, 16);
         EXPECT_EQ(later.files.size(), 3u);
         EXPECT_EQ(env.second().usage(u.id, "week").used, 16);

         // The token belongs to another account than the session. The session record still comes
         // back, so that the caller can tell a foreign session from a missing one, but the files
         // stay empty and the usage is that of the token's account.
         TurnReads theirs = s.turn_reads("tok-o", "ses_t");
         EXPECT_EQ(theirs.who->user.id, other.id);
         EXPECT_TRUE(theirs.session) << "the session is read; the caller finds it is another's";
         EXPECT_TRUE(theirs.files.empty()) << "but not its files";
         EXPECT_FALSE(theirs.five_hour.open);

         // With an unknown token and no session named, every part comes back empty and no error is
         // raised.
         TurnReads nobody = s.turn_reads("tok-none", "");
         EXPECT_FALSE(nobody.who);
         EXPECT_FALSE(nobody.session);
         EXPECT_FALSE(nobody.five_hour.open);

         // The same reads with the account's stream slot, taken only for the token's own account.
         const auto ask = [&](int64_t user_id, const std::string& slot) {
           Store::SlotAsk a;
           // A limit of one slot, asked for at 100 with a lease until 160; the asks differ only in
           // account and slot name.
           a.user_id = user_id, a.slot = slot, a.holder = "node-t", a.limit = 1, a.now = 100, a.lease_until = 160;
           return a;
         };
         // Kept in a variable because the call writes its answer into it: taken says whether the
         // slot was granted, while the return value carries the reads.
         Store::SlotAsk first = ask(u.id, "t1");
         TurnReads with_slot = env.second().turn_reads_taking("tok-u", "ses_t", first);
         EXPECT_TRUE(first.taken);
         EXPECT_EQ(with_slot.files.size(), 3u);
         EXPECT_EQ(with_slot.five_hour.used, 16);
         Store::SlotAsk second = ask(u.id, "t2");
         env.second().turn_reads_taking("tok-u", "ses_t", second);
         EXPECT_FALSE(second.taken) << "the account holds its one";
         // Asks for a slot for one account with the token of another. The reads are still answered
         // for the token's owner, but no slot is taken for either.
         Store::SlotAsk wrong = ask(other.id, "t3");
         EXPECT_EQ(env.second().turn_reads_taking("tok-u", "ses_t", wrong).who->user.id, u.id);
         EXPECT_FALSE(wrong.taken) << "the token is not the other account's";
         Store::SlotAsk gone = ask(other.id, "t4");
         EXPECT_FALSE(env.second().turn_reads_taking("tok-none", "", gone).who);
         EXPECT_FALSE(gone.taken);
         // With a limit of one this could not succeed if either of the two refused asks had left a
         // slot behind.
         EXPECT_TRUE(s.take_stream_slot(other.id, "t5", "node-s", 1, 100, 160)) << "nothing of theirs was kept";
       }},
      {"SessionsAndTheirContext",
       [](StoreEnv& env) {
         Store& s = env.first();
         Store& other = env.second();
         User u = env.user("s@example.test");
         IdeSessionRecord r;
         r.id = "ses_a";
         r.user_id = u.id;
         r.project_name = "Projekt ü";
         r.created_at = r.updated_at = 10;
         s.create_session(r);
         auto got = other.session("ses_a");
         ASSERT_TRUE(got);
         EXPECT_EQ(got->project_name, std::optional<std::string>("Projekt ü"));
         // A path that was not given stays unset, which differs from an empty text, while the list
         // of tools starts as an empty JSON array.
         EXPECT_FALSE(got->project_path);
         EXPECT_EQ(got->tools_json, "[]");
         // Only the fields set here are written. The name is left unset, so the update must not
         // touch it.
         ProjectContextUpdate upd;
         upd.project_path = "/home/ada/p";
         upd.tools_json = R"([{"name":"t"}])";
         other.update_session_project("ses_a", upd, 20);
         got = s.session("ses_a");
         EXPECT_EQ(got->project_name, std::optional<std::string>("Projekt ü")) << "a key not sent stays";
         EXPECT_EQ(got->project_path, std::optional<std::string>("/home/ada/p"));
         EXPECT_EQ(got->tools_json, R"([{"name":"t"}])");
         EXPECT_EQ(got->updated_at, 20);

         const std::string odd = "nul \x00 and \xff bytes"s;
         // The last argument is the number of files a session keeps, the one before it the time of
         // the merge, by which files are ordered.
         s.merge_session_files("ses_a", {{"a.txt", "A"}, {"b.bin", odd}}, 30, 3);
         other.merge_session_files("ses_a", {{"c.txt", "C"}}, 31, 3);
         s.merge_session_files("ses_a", {{"a.txt", "A2"}}, 32, 3);  // updated: newest again
         auto files = other.session_files("ses_a");
         ASSERT_EQ(files.size(), 3u);
         // Newest first: a.txt was merged again at 32, c.txt at 31 and b.bin at 30.
         EXPECT_EQ(files[0], (std::pair<std::string, std::string>{"a.txt", "A2"}));
         EXPECT_EQ(files[1].first, "c.txt");
         EXPECT_EQ(files[2].second, odd) << "file texts come back byte for byte";
         // A fourth file is one more than the limit of 3, so b.bin from 30 is dropped. Had the
         // second merge of a.txt not renewed its place, a.txt would have gone instead.
         other.merge_session_files("ses_a", {{"d.txt", "D"}}, 33, 3);
         files = s.session_files("ses_a");
         ASSERT_EQ(files.size(), 3u);
         EXPECT_EQ(files[0].first, "d.txt");
         EXPECT_EQ(files[2].first, "c.txt") << "the least recently updated file went";
         // Merging files also moves the time of the session's last change.
         EXPECT_EQ(s.session("ses_a")->updated_at, 33);
         EXPECT_FALSE(s.session("ses_missing"));
         EXPECT_TRUE(s.session_files("ses_missing").empty());
       }},
      {"UsageWindowsAndTurnsCountedOnce",
       [](StoreEnv& env) {
         Store& s = env.first();
         Store& other = env.second();
         User u = env.user("u@example.test");
         EXPECT_FALSE(s.usage(u.id, "5h").open);
         // The week begins 259200 seconds, three days, before the first use. It is given by the
         // caller, whereas the five-hour window starts at the first use itself.
         const int64_t t0 = 1767225600, week = 1766966400;
         EXPECT_TRUE(s.add_usage("turn-1", u.id, 100, t0, 18000, week));
         // One hour after the window opened, so it adds to that window: 100 and 50 make 150, and
         // the start stays where it was.
         EXPECT_TRUE(other.add_usage("turn-2", u.id, 50, t0 + 3600, 18000, week));
         // The turn's id decides and not the node: the same id sent through the other node answers
         // false and adds nothing to either window.
         EXPECT_FALSE(other.add_usage("turn-1", u.id, 100, t0, 18000, week)) << "a retried turn counts once";
         auto w = s.usage(u.id, "5h");
         EXPECT_TRUE(w.open);
         EXPECT_EQ(w.window_start, t0);
         EXPECT_EQ(w.used, 150);
         // Exactly 18000 seconds after the start already belongs to the next window, so its count
         // begins at 7.
         EXPECT_TRUE(s.add_usage("turn-3", u.id, 7, t0 + 18000, 18000, week));
         w = s.usage(u.id, "5h");
         EXPECT_EQ(w.window_start, t0 + 18000) << "a new window opens at the first use after five hours";
         EXPECT_EQ(w.used, 7);
         // The week runs on across five-hour windows: 100, 50 and 7 make 157.
         EXPECT_EQ(s.usage(u.id, "week").used, 157);
         // A later start of the week from the caller is what resets the weekly count, here ten
         // seconds into the new week.
         EXPECT_TRUE(s.add_usage("turn-4", u.id, 9, week + 7 * 86400 + 10, 18000, week + 7 * 86400));
         EXPECT_EQ(other.usage(u.id, "week").used, 9) << "the week starts over";
         EXPECT_EQ(other.usage(u.id, "week").window_start, week + 7 * 86400);
       }},
      {"StreamSlotsPerAccountAcrossNodes",
       [](StoreEnv& env) {
         Store& a = env.first();
         Store& b = env.second();
         User u = env.user("slots@example.test"), other = env.user("other-slots@example.test");
         // In order: the account, the slot's name, the node holding it, the account's limit, the
         // time now and the end of the lease.
         EXPECT_TRUE(a.take_stream_slot(u.id, "s1", "node-a", 2, 100, 160));
         EXPECT_TRUE(b.take_stream_slot(u.id, "s2", "node-b", 2, 100, 160));
         EXPECT_FALSE(a.take_stream_slot(u.id, "s3", "node-a", 2, 100, 160)) << "the account holds two already";
         EXPECT_TRUE(b.take_stream_slot(other.id, "s4", "node-b", 2, 100, 160)) << "another account is apart";
         a.release_stream_slot("s1");
         EXPECT_TRUE(b.take_stream_slot(u.id, "s3", "node-b", 2, 100, 160)) << "a slot let go on one node";
         // node-a dies holding nothing; node-b renews its leases, so only a holder that stopped renewing
         // loses its slots when they run out.
         b.renew_stream_slots("node-b", 300);
         // Without the renewal the leases of s2 and s3 would have ended at 160 and this take at
         // 200 would pass. Renewed until 300 they fill the limit of 2.
         EXPECT_FALSE(a.take_stream_slot(u.id, "s5", "node-a", 2, 200, 260)) << "renewed slots still count";
         EXPECT_TRUE(a.take_stream_slot(u.id, "s5", "node-a", 3, 200, 260));
         // At 301 all three earlier slots are over, s2 and s3 at 300 and s5 at 260, though nobody
         // released them. An expired lease frees its place by itself.
         EXPECT_TRUE(a.take_stream_slot(u.id, "s6", "node-a", 3, 301, 361)) << "node-b's leases ran out at 300";
         // Removes s6, the one slot still open for the account, which is why s7 fits under a limit
         // of 1.
         a.release_stream_slots_of("node-a");
         EXPECT_TRUE(b.take_stream_slot(u.id, "s7", "node-b", 1, 301, 361)) << "a stopped node lets go of all of its";
         // The lease of s2 ended before this release, and its place was counted free then. If the
         // release counted down once more, s7 would drop out of the count and s8 would be let in
         // under the limit of 1.
         b.release_stream_slot("s2");
         EXPECT_FALSE(a.take_stream_slot(u.id, "s8", "node-a", 1, 302, 362))
             << "a slot whose lease ran out, let go of late, frees nobody else's";
         // If a take and its release left anything behind, the limit of 2 would refuse within the
         // first few rounds.
         for (int i = 0; i < 50; ++i) {
           const std::string slot = "again" + std::to_string(i);
           ASSERT_TRUE(a.take_stream_slot(other.id, slot, "node-a", 2, 302, 362)) << i;
           a.release_stream_slot(slot);
         }
         EXPECT_TRUE(a.take_stream_slot(other.id, "s9", "node-a", 2, 302, 362));
         EXPECT_TRUE(b.take_stream_slot(other.id, "s10", "node-b", 2, 302, 362))
             << "slots taken and let go of many times count what is open: s9 (s4's lease ran out)";
         EXPECT_FALSE(b.take_stream_slot(other.id, "s11", "node-b", 2, 302, 362)) << "s9 and s10";
         // At 400 the earlier leases, which ended at 362, no longer count, so 8 threads compete
         // for 3 free places. A check and a write done apart would let in more than three.
         EXPECT_EQ(
             race(env, 8, [&](Store& s) { return s.take_stream_slot(other.id, random_token("r"), "n", 3, 400, 460); }),
             3)
             << "nodes racing for an account's slots take no more than its limit";
       }},
      {"AStreamsSlotLetGoOfWithItsUsageCountsDownOnce",
       [](StoreEnv& env) {
         Store& a = env.first();
         Store& b = env.second();
         User u = env.user("slot-usage@example.test");
         const int64_t t0 = 1767225600, week = 1766966400;
         // A store that counts slots in the database lets go of the stream's slot with its usage;
         // the stream's own release after its last event then counts nothing down.
         const bool with_usage = std::string(a.kind()) == "postgresql";
         // With a limit of one slot, each later take shows directly whether the slot before it has
         // been let go of.
         ASSERT_TRUE(a.take_stream_slot(u.id, "s1", "node-a", 1, 100, 160));
         EXPECT_TRUE(a.holds_stream_slot("s1"));
         EXPECT_TRUE(a.add_stream_usage("su-1", u.id, 10, t0, 18000, week, "s1"));
         // PostgreSQL drops the slot together with the usage, so it is no longer held; SQLite
         // leaves it for the release that follows.
         EXPECT_EQ(a.holds_stream_slot("s1"), !with_usage)
             << "nothing is left to let go of once it went with the usage";
         EXPECT_EQ(b.usage(u.id, "5h").used, 10);
         // Passes at once on PostgreSQL. On SQLite s1 still fills the limit, and s2 is taken after
         // the release instead, so from there on s2 is the open slot on both.
         EXPECT_EQ(b.take_stream_slot(u.id, "s2", "node-b", 1, 100, 160), with_usage);
         // On PostgreSQL this releases a slot that is already gone while s2 is open. If it counted
         // down again, s3 below would get in.
         a.release_stream_slot("s1");
         if (!with_usage) {
           EXPECT_TRUE(b.take_stream_slot(u.id, "s2", "node-b", 1, 100, 160));
         }
         EXPECT_FALSE(a.take_stream_slot(u.id, "s3", "node-a", 1, 100, 160)) << "s2 holds the one slot";
         b.release_stream_slot("s2");
         // On SQLite the answer stays true even after the release, so it tells whether a release
         // may still be needed and not whether the slot is open.
         EXPECT_EQ(b.holds_stream_slot("s2"), !with_usage);
         // Streams ending together on both nodes: their usage and slots go in groups.
         std::atomic<int> next{0};
         // Every thread must win: 16 threads hold one slot each at most, so the limit of 16 never
         // refuses, and each id is new, so each usage is added.
         EXPECT_EQ(race(env, 16,
                        [&](Store& s) {
                          const std::string id = "sg" + std::to_string(next++);
                          if (!s.take_stream_slot(u.id, id, "n", 16, 100, 160)) return false;
                          const bool added = s.add_stream_usage(id, u.id, 1, t0, 18000, week, id);
                          s.release_stream_slot(id);
                          return added;
                        }),
                   16);
         EXPECT_EQ(a.usage(u.id, "5h").used, 10 + 16);
         // Tests the count from both sides. One too high would refuse one of these two takes; one
         // too low would let in the third below.
         for (int i = 0; i < 2; ++i)
           EXPECT_TRUE(a.take_stream_slot(u.id, "last" + std::to_string(i), "node-a", 2, 100, 160));
         EXPECT_FALSE(b.take_stream_slot(u.id, "one-too-many", "node-b", 2, 100, 160))
             << "every slot was counted down once";
       }},
      {"ANodesStreamSlotsAreLetGoOfWithTheirUsageOrWithoutIt",
       [](StoreEnv& env) {
         Store& a = env.first();
         Store& b = env.second();
         User u = env.user("node-slots@example.test");
         SystemClock clock;
         const int64_t t0 = 1767225600, week = 1766966400;
         // Up to 8 streams on this node and 1 for each account, so the account's limit is the one
         // met here.
         StreamSlots slots(a, clock, 8, 1);
         const auto free_elsewhere = [&](const std::string& probe) {
           // Tries to take the account's only slot from the other node and gives it straight back,
           // so a successful probe leaves nothing to disturb the next one.
           const int64_t now = clock.now();
           if (!b.take_stream_slot(u.id, probe, "node-b", 1, now, now + 60)) return false;
           b.release_stream_slot(probe);
           return true;
         };
         // A stream that counted usage lets go of its slot with it: free on the other node at once.
         auto counted = slots.take(u.id);
         ASSERT_TRUE(counted);
         EXPECT_FALSE(slots.take(u.id)) << "the account holds its one";
         EXPECT_TRUE(a.add_stream_usage("ns-1", u.id, 5, t0, 18000, week, *counted));
         // The usual release still follows the usage. It must free the account's place on this
         // node, which the next take relies on, without upsetting the count in the database.
         slots.release(*counted);
         EXPECT_TRUE(free_elsewhere("probe-1"));
         // One that counted nothing lets go of it in the background: free on the other node soon.
         auto silent = slots.take(u.id);
         ASSERT_TRUE(silent) << "the counted stream's slot was let go of on this node too";
         slots.release(*silent);
         bool freed = false;
         // Polls for about five seconds, 500 tries 10 milliseconds apart, and stops at the first
         // success, because this release reaches the database at a later moment.
         for (int i = 0; i < 500 && !(freed = free_elsewhere("probe-2")); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         EXPECT_TRUE(freed);
         EXPECT_EQ(b.usage(u.id, "5h").used, 5);
       }},
      {"FailedSignInsCountedPerKeyWithinTheWindow",
       [](StoreEnv& env) {
         Store& a = env.first();
         Store& b = env.second();
         // In order: the key, the time, the window in seconds and how many events the key needs to
         // keep.
         a.count_event("k", 100, 600, 3);
         b.count_event("k", 110, 600, 3);
         // The answer pairs the number of events with the time of the oldest one counted, here 2
         // and 100.
         EXPECT_EQ(a.read_events("k", 120, 600, 3), (std::pair<int, int64_t>{2, 100})) << "both nodes' failures";
         a.count_event("k", 120, 600, 3);
         b.count_event("k", 130, 600, 3);
         // The fourth event pushed out the first: 110, 120 and 130 are left, although 100 was
         // still inside the window.
         EXPECT_EQ(b.read_events("k", 130, 600, 3), (std::pair<int, int64_t>{3, 110})) << "the newest three";
         EXPECT_EQ(b.read_events("k", 130, 600, 2), (std::pair<int, int64_t>{2, 120}));
         // At 711 the event from 110 is 601 seconds old and no longer counts; the one from 120 is
         // 591 old and does.
         EXPECT_EQ(a.read_events("k", 711, 600, 3), (std::pair<int, int64_t>{2, 120})) << "older ones passed";
         EXPECT_EQ(a.read_events("k", 721, 600, 3), (std::pair<int, int64_t>{1, 130}));
         // The last event is exactly 600 seconds old here, which is already outside.
         EXPECT_EQ(a.read_events("k", 730, 600, 3).first, 0);
         EXPECT_EQ(a.read_events("other", 130, 600, 3), (std::pair<int, int64_t>{0, 0}));
         // However many failures, a key keeps at most what it is asked for.
         for (int i = 0; i < 50; ++i) a.count_event("flood", 200, 600, 3);
         // Asks for up to 1000 to show what is stored: 50 events in the same second left 3.
         EXPECT_EQ(a.read_events("flood", 200, 600, 1000).first, 3);
         b.reset_events("k");
         EXPECT_EQ(a.read_events("k", 130, 600, 3).first, 0);
         a.count_event("known", 200, 30 * 86400, 1);  // a key with a long window outlives the sweep
         a.sweep_events(801);
         // Read as of 200, when the events would still be inside their window, so a count of 0
         // shows that they were deleted and not merely too old to be counted.
         EXPECT_EQ(b.read_events("flood", 200, 600, 10).first, 0) << "swept: past its window at 800";
         EXPECT_EQ(b.read_events("known", 801, 30 * 86400, 1).first, 1);
       }},
      {"DataKeyCheckIsKeptByTheFirst",
       [](StoreEnv& env) {
         EXPECT_EQ(env.first().keep_data_key_check("aaaa"), "aaaa");
         // The second node offers a value of its own and is given the one already kept, so both
         // end up with the same.
         EXPECT_EQ(env.second().keep_data_key_check("bbbb"), "aaaa");
       }},
      {"ReachableAndItsKind",
       [](StoreEnv& env) {
         EXPECT_TRUE(env.first().reachable());
         EXPECT_TRUE(std::string(env.first().kind()) == "sqlite" || std::string(env.first().kind()) == "postgresql");
       }},
      // Races between two nodes: the database lets exactly one win.
      {"RaceForOneDesktopCode",
       [](StoreEnv& env) {
         User u = env.user("r1@example.test");
         // Several rounds, each with a new code, since threads interleave differently every time
         // and a single round could miss a double win.
         for (int round = 0; round < 10; ++round) {
           std::string h = "code-" + std::to_string(round);
           env.first().put_desktop_code(h, {u.id, "c", 1000});
           EXPECT_EQ(race(env, 8, [&](Store& s) { return s.take_desktop_code(h).has_value(); }), 1) << round;
         }
       }},
      {"RaceForOneBackupCode",
       [](StoreEnv& env) {
         User u = env.user("r2@example.test");
         for (int round = 0; round < 10; ++round) {
           std::string mac = "mac-" + std::to_string(round);
           // Each round replaces the whole set with one unused code, so there is exactly one use
           // to be won.
           env.first().replace_backup_codes(u.id, {mac});
           EXPECT_EQ(race(env, 8, [&](Store& s) { return s.use_backup_code(u.id, mac, 5); }), 1) << round;
         }
       }},
      {"RaceForOneTotpStep",
       [](StoreEnv& env) {
         User u = env.user("r3@example.test");
         // Steps have to rise from round to round: a step that is not above the last one accepted
         // would be refused to all 8 threads, and the round would have no winner.
         for (int64_t step = 100; step < 110; ++step)
           EXPECT_EQ(race(env, 8, [&](Store& s) { return s.advance_totp_step(u.id, step); }), 1) << step;
       }},
      {"RaceForOneEmail",
       [](StoreEnv& env) {
         for (int round = 0; round < 5; ++round) {
           // The seven losers must get an empty result. An exception from the broken uniqueness
           // rule would be recorded by race() as a failure.
           EXPECT_EQ(race(env, 8,
                          [&](Store& s) {
                            User u;
                            u.email = "same" + std::to_string(round) + "@example.test";
                            u.password_hash = "h";
                            return s.create_user(u).has_value();
                          }),
                     1)
               << round;
         }
       }},
      {"UsageAddedAtOnceFromBothNodesLosesNothing",
       [](StoreEnv& env) {
         User u = env.user("r4@example.test");
         std::atomic<int> next{0};
         // Each of 8 threads adds 20 turns; every turn is also sent a second time by the other node.
         race(env, 8, [&](Store& s) {
           // Picks the node this thread is not on, so the repeat of each turn arrives through the
           // other store.
           Store& other = &s == &env.first() ? env.second() : env.first();
           for (int i = 0; i < 20; ++i) {
             std::string id = "t" + std::to_string(next++);
             s.add_usage(id, u.id, 3, 1767225600, 18000, 1766966400);
             other.add_usage(id, u.id, 3, 1767225600, 18000, 1766966400);
           }
           return true;
         });
         // 8 threads with 20 turns of 3 make 480. Repeats counted twice would give 960, and
         // updates lost between the nodes would give less.
         EXPECT_EQ(env.second().usage(u.id, "5h").used, 8 * 20 * 3);
         EXPECT_EQ(env.first().usage(u.id, "week").used, 8 * 20 * 3);
       }},
      {"TurnsEndingTogetherCountAsOneAfterAnother",
       [](StoreEnv& env) {
         // Turns of two accounts end at once on both nodes (written in groups), each sent twice,
         // all past the five-hour window the first turn opened: the first of them opens the next
         // window and the rest add to it, whatever their order.
         User odd = env.user("g-odd@example.test"), even = env.user("g-even@example.test");
         // Ten seconds past the end of the window that opens at t0, but still in the same week.
         const int64_t t0 = 1767225600, week = 1766966400, later = t0 + 18000 + 10;
         // Puts 1000 into the old window. If the turns below were added to it instead of opening a
         // new one, the five-hour count would show it.
         EXPECT_TRUE(env.first().add_usage("g-first-odd", odd.id, 1000, t0, 18000, week));
         EXPECT_TRUE(env.first().add_usage("g-first-even", even.id, 1000, t0, 18000, week));
         std::atomic<int> next{0}, added{0};
         race(env, 16, [&](Store& s) {
           // Numbers are handed out as threads arrive, so which account a thread works for is not
           // tied to the node it is on.
           const int me = next++;
           Store& other = &s == &env.first() ? env.second() : env.first();
           const User& u = me % 2 ? odd : even;
           for (int i = 0; i < 4; ++i) {
             const std::string id = "g" + std::to_string(me) + "-" + std::to_string(i);
             // Each true adds 1, so of the 128 calls exactly 64 may report that they counted
             // something.
             added += s.add_usage(id, u.id, 5, later, 18000, week);
             added += other.add_usage(id, u.id, 5, later, 18000, week);
           }
           return true;
         });
         EXPECT_EQ(added, 16 * 4) << "a turn sent twice counts once";
         for (const User* u : {&odd, &even}) {
           auto five = env.second().usage(u->id, "5h");
           EXPECT_EQ(five.window_start, later) << u->email;
           // 8 threads with 4 turns of 5 make 160 for each account, without the earlier 1000. The
           // week below keeps that and reaches 1160.
           EXPECT_EQ(five.used, 8 * 4 * 5) << u->email;
           auto wk = env.first().usage(u->id, "week");
           EXPECT_EQ(wk.window_start, week);
           EXPECT_EQ(wk.used, 1000 + 8 * 4 * 5) << u->email;
         }
       }},
      {"ManyAccountsAtOnceAndAMissingOneFailsOnlyItself",
       [](StoreEnv& env) {
         // Turns and stream slots of two accounts at once from both nodes, with one thread asking for
         // an account that is not there: its own calls fail, nobody else's turn or slot is lost.
         User odd = env.user("odd@example.test"), even = env.user("even@example.test");
         // Higher than both ids by a wide margin, so it belongs to no account.
         const int64_t missing = std::max(odd.id, even.id) + 1000;
         std::atomic<int> next{0}, refused{0};
         const int won = race(env, 16, [&](Store& s) {
           const int me = next++;
           if (me == 0) {
             // Each call gets a try block of its own: the first one throws, and the second must
             // still be made to be counted as refused.
             for (auto& call : std::vector<std::function<void()>>{
                      [&] { s.add_usage("gone-turn", missing, 3, 1767225600, 18000, 1766966400); },
                      [&] { s.take_stream_slot(missing, "gone-slot", "n", 4, 400, 460); }}) {
               try {
                 call();
               } catch (const std::exception&) {
                 ++refused;
               }
             }
             return false;
           }
           const User& u = me % 2 ? odd : even;
           for (int i = 0; i < 10; ++i)
             EXPECT_TRUE(s.add_usage("m" + std::to_string(me) + "-" + std::to_string(i), u.id, 3, 1767225600, 18000,
                                     1766966400));
           // 8 odd and 7 even threads compete for 4 slots per account, so each account fills its
           // limit and 8 threads win in all.
           return s.take_stream_slot(u.id, random_token("m"), "n", 4, 400, 460);
         });
         EXPECT_EQ(refused, 2) << "a missing account's turn and slot are refused";
         EXPECT_EQ(won, 8) << "each account gets its four slots";
         EXPECT_EQ(env.first().usage(odd.id, "5h").used, 8 * 10 * 3);
         // The thread that asked for the missing account has the even number 0, so the even
         // account gets the turns of 7 threads, 210, and the odd one those of 8, 240.
         EXPECT_EQ(env.second().usage(even.id, "week").used, 7 * 10 * 3);
       }},
  };
  return c;
}

// A test's parameter is the kind of database and the index of a case, and the two are combined in
// every way below.
class Stores : public ::testing::TestWithParam<std::tuple<std::string, size_t>> {};

TEST_P(Stores, Case) {
  auto [kind, index] = GetParam();
  // A new environment for each test, so cases may use the same names, addresses and slot ids
  // without meeting each other's rows.
  StoreEnv env(kind);
  cases()[index].run(env);
}

INSTANTIATE_TEST_SUITE_P(Both, Stores,
                         ::testing::Combine(::testing::Values(std::string("sqlite"), std::string("postgresql")),
                                            ::testing::Range<size_t>(0, cases().size())),
                         [](const auto& info) {
                           // Gives names such as sqlite_Accounts, so one case on one database can
                           // be picked with a test filter.
                           return std::get<0>(info.param) + "_" + cases()[std::get<1>(info.param)].name;
                         });

}  // namespace
