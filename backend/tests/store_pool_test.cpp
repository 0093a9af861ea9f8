// The turn pool (threads reused, as many as turns at once, stop waits) and the store's reads on
// connections of their own (a write is seen at once by a read on any thread; statements reused);
// what ending an account's other sign-ins removes; the log folded back under steady writes; the
// stream slots of a node alone on SQLite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "store.h"
#include "stream_slots.h"
#include "test_support.h"
#include "turn_pool.h"

using namespace vexal;
using namespace vexal::backend;
using vexal::test::TempHome;

namespace {

// Holds every job until `open` is called.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  bool opened = false;
  void pass() {
    std::unique_lock lk(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return opened; });
  }
  bool wait_for(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return waiting >= n; });
  }
  void open() {
    std::lock_guard lk(m);
    opened = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(TurnPool, RunsEveryTurnAtOnceThenReusesItsThreads) {
  TurnPool pool;
  for (int round = 0; round < 3; ++round) {
    Gate gate;
    std::atomic<int> done{0};
    // Six turns that each wait for all six: only six threads at once let them end.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.run([&] { gate.pass(), ++done; }));
    ASSERT_TRUE(gate.wait_for(6)) << "round " << round;
    gate.open();
    // A turn's thread is the next turn's once it is back waiting, a moment after the turn ends.
    while (done < 6 || pool.idle_threads() < 6) std::this_thread::yield();
    EXPECT_EQ(pool.threads(), 6u) << "round " << round;  // made in the first round, reused after
  }
}

TEST(TurnPool, StopLetsRunningTurnsEndAndRefusesNewOnes) {
  TurnPool pool;
  Gate gate;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(pool.run([&] {
    gate.pass();
    ended = true;
  }));
  ASSERT_TRUE(gate.wait_for(1));
  auto stopping = std::async(std::launch::async, [&] { pool.stop(); });
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // waits for the turn
  gate.open();
  stopping.get();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(pool.run([] {}));
  pool.stop();  // again: nothing to do
}

TEST(SqliteStore, AWriteIsSeenAtOnceByReadsOnEveryThread) {
  TempHome home;
  auto store = open_sqlite_store({home.path() + "/db/backend.db"});
  std::vector<std::thread> threads;
  std::atomic<int> missed{0}, failed{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 40; ++i) {
          User u;
          u.email = "u" + std::to_string(t) + "-" + std::to_string(i) + "@example.test";
          u.password_hash = "h";
          u.created_at = i;
          auto made = store->create_user(u);
          if (!made) {
            ++failed;
            continue;
          }
          // Read back at once, by both keys, on a read connection.
          auto by_email = store->user_by_email(u.email);
          auto by_id = store->user_by_id(made->id);
          if (!by_email || by_email->id != made->id || !by_id || by_id->email != u.email) ++missed;
          store->set_plan(made->id, "pro");
          if (store->user_by_id(made->id)->plan != "pro") ++missed;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(store->count_users(), 8 * 40);
  // A cached statement answers a second, different query right: its values were let go.
  EXPECT_FALSE(store->user_by_email("nobody@example.test"));
  EXPECT_EQ(store->user_emails(2).size(), 2u);
  EXPECT_EQ(store->user_emails(1000).size(), 320u);
}

TEST(SqliteStore, ARefusedInsertLeavesItsStatementReady) {
  TempHome home;
  auto store = open_sqlite_store({home.path() + "/backend.db"});
  User u;
  u.email = "a@example.test";
  u.password_hash = "h";
  ASSERT_TRUE(store->create_user(u));
  EXPECT_FALSE(store->create_user(u));  // the same address: refused, nothing written
  u.email = "b@example.test";
  EXPECT_TRUE(store->create_user(u));
  EXPECT_EQ(store->count_users(), 2);
}

TEST(SqliteStore, TheLogIsFoldedBackWhileWritesGoOn) {
  // Turns end all the time on a busy node: the write-ahead log must still start over now and then
  // rather than grow with every write (each turn's usage writes a few pages of it).
  TempHome home;
  const std::string path = home.path() + "/backend.db";
  auto store = open_sqlite_store({path});
  User u;
  u.email = "busy@example.test";
  u.password_hash = "h";
  const int64_t id = store->create_user(u).value().id;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i; (i = next++) < 20000;) store->add_usage("turn-" + std::to_string(i), id, 10, 1000, 18000, 0);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->usage(id, "week").used, 200000) << "every turn counted once";
  // A log that never started over would hold every page written: 20,000 turns of several pages.
  EXPECT_LT(std::filesystem::file_size(path + "-wal"), 64u << 20);
}

TEST(StreamSlots, ANodeAloneOnSqliteCountsEachAccountsStreamsInItsMemory) {
  TempHome home;
  auto store = open_sqlite_store({home.path() + "/backend.db"});
  auto user = [&](const std::string& email) {
    User u;
    u.email = email;
    u.password_hash = "h";
    return store->create_user(u).value();
  };
  const User a = user("a@example.test"), b = user("b@example.test");
  SystemClock clock;
  StreamSlots slots(*store, clock, 3, 2);
  auto first = slots.take(a.id), second = slots.take(a.id);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.take(a.id)) << "the account holds its two";
  auto other = slots.take(b.id);
  ASSERT_TRUE(other) << "another account is apart";
  EXPECT_FALSE(slots.take(b.id)) << "the node holds its three";
  // Nothing of them is in the file: the database still finds the account free.
  const int64_t now = clock.now();
  EXPECT_TRUE(store->take_stream_slot(a.id, "probe", "elsewhere", 1, now, now + 60));
  store->release_stream_slot("probe");
  slots.release(*first);
  EXPECT_TRUE(slots.take(a.id)) << "a slot let go of is free at once";
  slots.release(*other);
  slots.release("slot_unknown");  // a slot it never gave: nothing changes
  EXPECT_TRUE(slots.take(b.id));
  EXPECT_FALSE(slots.take(b.id));
}
