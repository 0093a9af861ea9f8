// Usage the database could not take when a turn ended (it was down or restarting): kept on this
// node and written again until the database takes it. Each turn carries its id, so a write
// whose answer was lost, and then written again, still counts once.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "store.h"

namespace vexal::backend {

struct TurnUsage {
  std::string turn_id;
  int64_t user_id = 0, tokens = 0, at = 0, five_hour_seconds = 0, week_start = 0;
  std::string slot;  // the stream's slot, let go of right after (empty: none)
};

class UsageBacklog {
 public:
  explicit UsageBacklog(Store& store, int retry_ms = 1000) : store_(store), retry_ms_(retry_ms) {}
  ~UsageBacklog() { stop(); }
  UsageBacklog(const UsageBacklog&) = delete;
  UsageBacklog& operator=(const UsageBacklog&) = delete;

  // Writes the usage now; true when the database took it. When it is unavailable the usage is
  // kept and written later, and false is returned. Other failures are thrown.
  bool record(const TurnUsage& u);
  // Tries once more, then ends the retries; returns how many turns are still not written.
  size_t stop();
  size_t waiting();

 private:
  void retry_loop();
  void write(const TurnUsage& u);

  Store& store_;
  const int retry_ms_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<TurnUsage> waiting_;
  std::thread thread_;
  bool stopping_ = false;
};

}  // namespace vexal::backend
