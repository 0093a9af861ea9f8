// The lanes' workers: every job runs once, an idle worker takes a job while the others are busy,
// a job handed over only to an idle worker never queues, jobs queued while all are busy run in
// their order (and are what the pool's backlog counts), and a shutdown lets what was handed over
// end.
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vexal::common::http::WorkerPool;

namespace {

TEST(WorkerPool, EveryJobRunsOnceFromManyThreads) {
  WorkerPool pool(3);
  std::vector<std::atomic<int>> ran(4000);
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(pool.enqueue([&, n = t * 1000 + i] {
          ++ran[static_cast<size_t>(n)];
          ++done;
        }));
    });
  for (auto& s : senders) s.join();
  for (int waited = 0; done < 4000 && waited < 10000; ++waited) std::this_thread::sleep_for(1ms);
  for (auto& r : ran) EXPECT_EQ(r.load(), 1);
}

TEST(WorkerPool, AnIdleWorkerTakesAJobWhileAnotherIsBusy) {
  WorkerPool pool(2);
  std::promise<void> second_ran;
  auto seen = second_ran.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(pool.enqueue([released] { released.wait(); }));
  ASSERT_TRUE(pool.enqueue([&] { second_ran.set_value(); }));
  EXPECT_EQ(seen.wait_for(10s), std::future_status::ready) << "the second job waited for the first";
  EXPECT_EQ(pool.backlog(), 0u) << "nothing waits for a worker to finish";
  release.set_value();
}

// What the front hands a worker only when one is free (a connection just accepted, not yet
// counted against any bound) never waits in a queue.
TEST(WorkerPool, RunIfIdleTakesAnIdleWorkerOrNothing) {
  WorkerPool pool(1);
  // A worker is idle once its thread has started and, later, once its job has ended.
  auto when_idle = [&pool](const std::function<void()>& job) {
    for (int i = 0; i < 10000; ++i) {
      if (pool.run_if_idle(job)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  std::promise<void> release, started;
  auto released = release.get_future().share();
  ASSERT_TRUE(when_idle([&, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.run_if_idle([&] { ran = true; })) << "the one worker is busy";
  EXPECT_EQ(pool.backlog(), 0u) << "nothing was queued";
  release.set_value();
  std::promise<void> second;
  auto seen = second.get_future();
  ASSERT_TRUE(when_idle([&] { second.set_value(); })) << "the worker became idle";
  EXPECT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran.load());
  pool.shutdown();
  EXPECT_FALSE(pool.run_if_idle([] {})) << "refused once shut down";
}

TEST(WorkerPool, JobsQueuedWhileAllAreBusyRunInTheirOrderAndShutdownLetsThemEnd) {
  auto pool = std::make_unique<WorkerPool>(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex m;
  std::vector<int> order;
  std::promise<void> started;
  ASSERT_TRUE(pool->enqueue([&, released] {
    started.set_value();
    released.wait();
    std::lock_guard lk(m);
    order.push_back(0);
  }));
  started.get_future().wait();
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(pool->enqueue([&, i] {
      std::lock_guard lk(m);
      order.push_back(i);
    }));
  EXPECT_EQ(pool->backlog(), 3u) << "the three wait for the busy worker";
  std::thread stopper([&] { pool->shutdown(); });
  std::this_thread::sleep_for(20ms);  // the shutdown waits for the busy worker
  release.set_value();
  stopper.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool->backlog(), 0u);
  EXPECT_FALSE(pool->enqueue([] {})) << "refused once shut down";
  pool->shutdown();  // a second time: nothing to do
  pool.reset();
}

}  // namespace
