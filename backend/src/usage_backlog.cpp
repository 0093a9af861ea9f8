/*
 * A turn's usage goes straight to the store; what the store cannot take is queued and retried by a
 * thread started on the first such failure. Queue, thread handle and stop flag share one mutex,
 * which the retry thread releases while it writes. Stopping joins that thread before the last
 * attempt, so the two never write the front entry at the same time.
 */
#include "usage_backlog.h"

#include "common/log.h"

namespace vexal::backend {

void UsageBacklog::write(const TurnUsage& u) {
  store_.add_stream_usage(u.turn_id, u.user_id, u.tokens, u.at, u.five_hour_seconds, u.week_start, u.slot);
}

bool UsageBacklog::record(const TurnUsage& u) {
  try {
    write(u);
    return true;
  } catch (const StoreUnavailable& e) {
    common::log::warning(std::string("usage of a turn kept until the database is back: ") + e.what());
  }
  std::lock_guard lk(m_);
  waiting_.push_back(u);
  // Started once, on the first failed write; after stop() the usage is still queued but gets no
  // thread.
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { retry_loop(); });
  cv_.notify_all();
  return false;
}

void UsageBacklog::retry_loop() {
  std::unique_lock lk(m_);
  while (!stopping_) {
    cv_.wait_for(lk, std::chrono::milliseconds(retry_ms_), [&] { return stopping_; });
    while (!waiting_.empty() && !stopping_) {
      // A copy, written unlocked so that record() can append meanwhile. The front entry stays in
      // place because only this thread pops until stop() has joined it.
      TurnUsage u = waiting_.front();
      lk.unlock();
      bool written = false;
      try {
        write(u);
        written = true;
      } catch (const StoreUnavailable&) {
      } catch (const std::exception& e) {
        common::log::error(std::string("usage of a turn could not be written and is dropped: ") + e.what());
        // Counts as done, so that an entry failing for another reason is popped and does not hold
        // up those behind it.
        written = true;
      }
      lk.lock();
      if (!written) break;  // still down: the next round tries again
      waiting_.pop_front();
    }
  }
}

size_t UsageBacklog::stop() {
  std::thread t;
  {
    std::lock_guard lk(m_);
    if (stopping_) return waiting_.size();  // stopped already
    stopping_ = true;
    // Moved out so that the join happens without m_, which retry_loop() needs in order to finish.
    t.swap(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard lk(m_);
  while (!waiting_.empty()) {
    try {
      write(waiting_.front());
    } catch (const std::exception&) {
      break;
    }
    waiting_.pop_front();
  }
  if (!waiting_.empty())
    common::log::error("the database is still unavailable: the usage of " + std::to_string(waiting_.size()) +
                       " turns is not counted");
  return waiting_.size();
}

size_t UsageBacklog::waiting() {
  std::lock_guard lk(m_);
  return waiting_.size();
}

}  // namespace vexal::backend
