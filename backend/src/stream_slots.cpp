#include "stream_slots.hpp"

#include "common/log.h"

namespace vexal::backend {

StreamSlots::StreamSlots(Store& store, const Clock& clock, int node_limit, int account_limit)
    : store_(store),
      clock_(clock),
      node_limit_(node_limit),
      account_limit_(account_limit),
      holder_(random_token("run_")),
      renewer_([this] { renew_loop(); }) {}

std::optional<std::string> StreamSlots::take(int64_t user_id) {
  {
    std::lock_guard lk(m_);
    // Streams have workers of their own (never those of short requests); past their number a
    // chat is refused rather than queued.
    if (open_ >= node_limit_ || stopping_) return std::nullopt;
    ++open_;
  }
  std::string slot = random_token("slot_");
  bool taken = false;
  try {
    const int64_t now = clock_.now();
    taken = store_.take_stream_slot(user_id, slot, holder_, account_limit_, now, now + kLeaseSeconds);
  } catch (...) {
    std::lock_guard lk(m_);
    --open_;
    throw;
  }
  if (taken) return slot;
  std::lock_guard lk(m_);
  --open_;
  return std::nullopt;
}

void StreamSlots::release(const std::string& slot) {
  {
    std::lock_guard lk(m_);
    --open_;
  }
  try {
    store_.release_stream_slot(slot);
  } catch (const std::exception& e) {
    // Its lease runs out within a minute and frees it then.
    log::warning(std::string("a stream slot stays taken until its lease ends: ") + e.what());
  }
}

void StreamSlots::renew_loop() {
  std::unique_lock lk(m_);
  while (!stopping_) {
    cv_.wait_for(lk, std::chrono::milliseconds(kRenewEveryMs), [&] { return stopping_; });
    if (stopping_ || open_ == 0) continue;
    lk.unlock();
    try {
      store_.renew_stream_slots(holder_, clock_.now() + kLeaseSeconds);
    } catch (const std::exception& e) {
      log::warning(std::string("stream slots not renewed: ") + e.what());
    }
    lk.lock();
  }
}

void StreamSlots::stop() {
  {
    std::lock_guard lk(m_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  try {
    store_.release_stream_slots_of(holder_);
  } catch (const std::exception& e) {
    log::warning(std::string("this node's stream slots stay taken until their leases end: ") + e.what());
  }
}

}  // namespace vexal::backend
