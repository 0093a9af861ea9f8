/*
 * Runs queued jobs on threads that are added on demand and then wait for more work. One mutex
 * guards the queue, the thread list and the idle count, and is let go of while a job runs.
 */
#include "turn_pool.h"

namespace vexal::backend {

bool TurnPool::run(std::function<void()> job) {
  std::lock_guard lk(m_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // A woken thread counts as idle until it has the lock again, so the queue length is compared,
  // not just idle_ with zero: with one idle thread and one job already waiting for it, a second
  // job makes 2 > 1 and starts a thread.
  if (jobs_.size() > idle_)
    threads_.emplace_back([this] { work(); });
  else
    cv_.notify_one();
  return true;
}

void TurnPool::work() {
  std::unique_lock lk(m_);
  while (true) {
    ++idle_;
    cv_.wait(lk, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

void TurnPool::stop() {
  std::vector<std::thread> ending;
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    // Joining must happen without the lock, which the workers need to finish. A second call finds
    // the list empty.
    ending.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : ending) t.join();
}

std::size_t TurnPool::threads() const {
  std::lock_guard lk(m_);
  return threads_.size();
}

std::size_t TurnPool::idle_threads() const {
  std::lock_guard lk(m_);
  return idle_;
}

}  // namespace vexal::backend
