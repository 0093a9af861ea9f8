// Threads that run jobs handed to them, for the HTTP front's lanes. An idle worker waits on a
// wake of its own: a job goes to the idle worker that finished last, and the worker it wakes
// takes no lock to start. (With one lock and one condition for all, each woken worker took the
// lock the next hand-over needed, and a burst of requests handed over one after another waited
// on the workers it had just woken.) Jobs handed over while every worker is busy queue, and the
// next worker to finish takes the oldest.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace vexal::common::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool() { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker; false once the pool is shut down (the job does not run).
  bool enqueue(std::function<void()> job);
  // Runs `job` on a worker that is idle now; false when none is (the job does not run).
  bool run_if_idle(std::function<void()> job);
  // Runs the jobs queued and running to their end, then ends every thread. Safe to call twice.
  void shutdown();
  // Jobs handed over that wait for a worker to finish (none while a worker is idle).
  std::size_t backlog() const { return backlog_.load(std::memory_order_relaxed); }

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    std::function<void()> job;  // set before `wake` is released; empty: end
    std::thread thread;
  };
  void work(Worker& w);

  std::mutex m_;
  std::vector<Worker*> idle_;  // the one that finished last at the back
  std::deque<std::function<void()>> queued_;
  std::atomic<std::size_t> backlog_{0};  // queued_.size(), read without the lock
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace vexal::common::http
