// Threads for chat turns, kept once a turn ends for the next one, so a chat's first event does
// not wait for a thread to be made. A turn takes an idle thread, else a new one: the number of
// threads grows to the most turns that ran at once (bounded by the stream slots) and no further.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vexal::backend {

class TurnPool {
 public:
  TurnPool() = default;
  TurnPool(const TurnPool&) = delete;
  TurnPool& operator=(const TurnPool&) = delete;
  ~TurnPool() { stop(); }

  // Runs `job` on a thread of the pool; false once the pool stopped (the job does not run).
  bool run(std::function<void()> job);
  // Lets the running and queued jobs finish, then ends every thread. Safe to call twice.
  void stop();
  std::size_t threads() const;
  std::size_t idle_threads() const;

 private:
  void work();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vexal::backend
