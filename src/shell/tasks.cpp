/*
 * Runs posted tasks on detached worker threads and counts writes under way. Both classes keep
 * their mutex, condition and data in a shared state, which workers and write handles hold too, so
 * it outlives the owning object.
 */
#include "shell/tasks.h"

#include <thread>

namespace vexal::ide::shell {

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) {
      state_->started = true;
      unsigned n = std::thread::hardware_concurrency();
      // hardware_concurrency may return 0 when the count is unknown; one worker is started then.
      for (unsigned i = 0; i < (n ? n : 1); ++i) std::thread([state = state_] { work(state); }).detach();
    }
    state_->queue.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

void TaskPool::work(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      // Checked before the queue, so tasks still waiting when the pool goes are dropped.
      if (state->stopping) return;
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // An exception leaving a thread's function would terminate the program.
    try {
      task();
    } catch (...) {}
  }
}

std::shared_ptr<void> PendingWrites::hold() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
  }
  auto state = state_;
  // The deleter frees nothing: it lowers the count, and its captured copy keeps the state alive
  // until then.
  return std::shared_ptr<void>(state.get(), [state](State*) {
    {
      std::lock_guard lock(state->mutex);
      --state->count;
    }
    state->idle.notify_all();
  });
}

bool PendingWrites::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [this] { return state_->count == 0; });
}

}  // namespace vexal::ide::shell
