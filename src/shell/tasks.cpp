#include "shell/tasks.h"

namespace vexal::shell {

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Workers may be blocked in a long file call; they are not waited for.
  for (auto& w : workers_) w.detach();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (workers_.empty()) {
      unsigned n = std::thread::hardware_concurrency();
      for (unsigned i = 0; i < (n ? n : 1); ++i) workers_.emplace_back([this] { work(); });
    }
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {}
  }
}

std::shared_ptr<void> PendingWrites::hold() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  return std::shared_ptr<void>(this, [](PendingWrites* owner) { owner->release(); });
}

void PendingWrites::release() {
  {
    std::lock_guard lock(mutex_);
    --count_;
  }
  idle_.notify_all();
}

bool PendingWrites::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
}

}  // namespace vexal::shell
