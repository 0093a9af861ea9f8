// One worker thread that runs tasks one at a time in the order they were
// posted. The chat-history commands run on one of these, so a large history
// never blocks the window and saves are applied in call order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vexal::ide {

class SerialExecutor {
 public:
  SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;
  // Runs what is still queued, then stops the worker.
  ~SerialExecutor();

  // Queues a task; tasks run in posting order, never two at once. A task
  // that throws is dropped; the worker goes on with the next.
  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace vexal::ide
