/*
 * Hands each job to one worker thread, through the worker's own slot and semaphore if it is idle
 * and through the shared queue if none is. The mutex guards the idle list, the queue and the stop
 * flag; a job slot belongs to whoever took its worker off the idle list.
 */
#include "common/worker_pool.h"

namespace vexal::common::http {

WorkerPool::WorkerPool(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    // The Worker is on the heap, so this reference holds when the unique_ptr moves.
    Worker& me = *w;
    workers_.push_back(std::move(w));
    me.thread = std::thread([this, &me] { work(me); });
  }
}

bool WorkerPool::enqueue(std::function<void()> job) {
  Worker* w = nullptr;
  {
    std::lock_guard lk(m_);
    if (stopping_) return false;
    if (idle_.empty()) {
      queued_.push_back(std::move(job));
      backlog_.store(queued_.size(), std::memory_order_relaxed);
      return true;
    }
    w = idle_.back();
    idle_.pop_back();
  }
  // No lock is needed: the worker is off the idle list, and release() makes the job visible to it.
  w->job = std::move(job);
  w->wake.release();
  return true;
}

bool WorkerPool::run_if_idle(std::function<void()> job) {
  Worker* w = nullptr;
  {
    std::lock_guard lk(m_);
    if (stopping_ || idle_.empty()) return false;
    w = idle_.back();
    idle_.pop_back();
  }
  w->job = std::move(job);
  w->wake.release();
  return true;
}

void WorkerPool::work(Worker& w) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lk(m_);
      // The queue is checked before stopping_, so jobs queued before shutdown still run.
      if (!queued_.empty()) {
        job = std::move(queued_.front());
        queued_.pop_front();
        backlog_.store(queued_.size(), std::memory_order_relaxed);
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&w);
      }
    }
    if (!job) {
      w.wake.acquire();
      job = std::move(w.job);
      w.job = nullptr;
      if (!job) return;  // shut down
    }
    // An exception that leaves a job ends the process.
    job();
  }
}

void WorkerPool::shutdown() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lk(m_);
    if (stopping_) return;
    stopping_ = true;
    idle.swap(idle_);
  }
  // An idle worker is woken with no job and ends; a busy one ends when it finds nothing queued.
  for (Worker* w : idle) w->wake.release();
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace vexal::common::http
