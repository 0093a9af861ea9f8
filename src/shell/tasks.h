// The host's task runtime: a pool with one worker per processor, made on first
// use, for the commands whose work has no bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexal::shell {

class TaskPool {
 public:
  TaskPool() = default;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();
  void post(std::function<void()> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// Writes of the user's files that are under way. The program waits for them,
// a bounded time, before it ends, so a close right after a save does not cut
// the write short.
class PendingWrites {
 public:
  // Counts one write until the last copy of the returned handle goes.
  std::shared_ptr<void> hold();
  // True once no write is under way; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void release();
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

}  // namespace vexal::shell
