// The host's task runtime: a pool with one worker per processor, made on first
// use, for the commands whose work has no bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vexal::ide::shell {

class TaskPool {
 public:
  TaskPool() = default;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();
  void post(std::function<void()> task);

 private:
  // Shared with the workers, which may still be inside a long call when the
  // pool goes: they are not waited for, and end on their own afterwards.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool started = false;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Writes of the user's files that are under way. The program waits for them,
// a bounded time, before it ends, so a close right after a save does not cut
// the write short.
class PendingWrites {
 public:
  // Counts one write until the last copy of the returned handle goes (which
  // may be after this object is gone).
  std::shared_ptr<void> hold();
  // True once no write is under way; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vexal::ide::shell
