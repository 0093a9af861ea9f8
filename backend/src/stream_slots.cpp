#include "stream_slots.h"

#include "common/log.h"

namespace vexal::backend {

StreamSlots::StreamSlots(Store& store, const Clock& clock, int node_limit, int account_limit)
    : store_(store),
      clock_(clock),
      node_limit_(node_limit),
      account_limit_(account_limit),
      shared_(std::string(store.kind()) == "postgresql"),
      holder_(random_token("run_")),
      renewer_([this] { renew_loop(); }),
      releaser_([this] { release_loop(); }) {}

std::optional<std::string> StreamSlots::take(int64_t user_id) {
  {
    std::lock_guard lk(m_);
    // Streams have workers of their own (never those of short requests); past their number a
    // chat is refused rather than queued.
    if (open_ >= node_limit_ || stopping_) return std::nullopt;
    if (!shared_) {
      auto mine = per_account_.find(user_id);
      if (mine != per_account_.end() && mine->second >= account_limit_) return std::nullopt;
      if (account_limit_ <= 0) return std::nullopt;
      ++per_account_[user_id];
      ++open_;
      std::string slot = random_token("slot_");
      held_.emplace(slot, user_id);
      return slot;
    }
    ++open_;
  }
  std::string slot = random_token("slot_");
  bool taken = false;
  try {
    const auto take_now = [&] {
      const int64_t now = clock_.now();
      return store_.take_stream_slot(user_id, slot, holder_, account_limit_, now, now + kLeaseSeconds);
    };
    taken = take_now();
    // At the account's limit, slots this node let go of may still be on their way out of the
    // database: once those let go of so far are out, it counts again, so a chat that ends and one
    // that starts right after it never find the account full.
    bool again = false;
    if (!taken) {
      std::unique_lock lk(m_);
      const uint64_t so_far = let_go_;
      again = released_ < so_far;
      released_cv_.wait(lk, [&] { return released_ >= so_far || stopping_; });
      again = again && !stopping_;
    }
    if (again) taken = take_now();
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

TurnReads StreamSlots::read_and_take(const std::string& token_hash, const std::string& session_id,
                                     std::optional<std::string>& slot) {
  slot.reset();
  std::optional<int64_t> known;
  {
    std::lock_guard lk(m_);
    if (auto it = token_accounts_.find(token_hash);
        shared_ && !stopping_ && open_ < node_limit_ && it != token_accounts_.end()) {
      known = it->second;
      ++open_;
    }
  }
  if (!known) {
    TurnReads r = store_.turn_reads(token_hash, session_id);
    remember(token_hash, r);
    return r;
  }
  Store::SlotAsk ask;
  ask.user_id = *known, ask.slot = random_token("slot_"), ask.holder = holder_, ask.limit = account_limit_;
  ask.now = clock_.now(), ask.lease_until = ask.now + kLeaseSeconds;
  TurnReads r;
  try {
    r = store_.turn_reads_taking(token_hash, session_id, ask);
  } catch (...) {
    std::lock_guard lk(m_);
    --open_;
    throw;
  }
  remember(token_hash, r);
  if (ask.taken) {
    slot = ask.slot;
  } else {
    std::lock_guard lk(m_);
    --open_;
  }
  return r;
}

void StreamSlots::remember(const std::string& token_hash, const TurnReads& r) {
  constexpr size_t kTokensKnown = 10000;
  std::lock_guard lk(m_);
  if (!shared_) return;
  if (!r.who) {
    token_accounts_.erase(token_hash);
    return;
  }
  if (token_accounts_.size() >= kTokensKnown) token_accounts_.clear();
  token_accounts_[token_hash] = r.who->user.id;
}

void StreamSlots::release(const std::string& slot) {
  // Let go of in the database in the background: the worker that ran the stream goes on to its
  // connection's next request without waiting for it. A slot that went with the stream's usage
  // (most of them) has nothing left in the database, and waking the releaser for it cost a node a
  // thread switch each stream.
  const bool held = !shared_ || store_.holds_stream_slot(slot);
  {
    std::lock_guard lk(m_);
    if (!shared_) {
      auto it = held_.find(slot);
      if (it == held_.end()) return;
      if (--per_account_[it->second] <= 0) per_account_.erase(it->second);
      held_.erase(it);
      --open_;
      return;
    }
    --open_;
    if (!held) return;
    releasing_.push_back(slot);
    ++let_go_;
  }
  releasing_cv_.notify_one();
}

void StreamSlots::release_loop() {
  std::unique_lock lk(m_);
  while (true) {
    releasing_cv_.wait(lk, [&] { return !releasing_.empty() || stopping_; });
    if (releasing_.empty()) return;  // stopping, and all let go of
    std::vector<std::string> now;
    now.swap(releasing_);
    lk.unlock();
    try {
      store_.release_stream_slots(now);
    } catch (const std::exception& e) {
      // The store counts them down with its next write.
      common::log::warning(std::string("stream slots not let go of yet: ") + e.what());
    }
    lk.lock();
    released_ += now.size();
    released_cv_.notify_all();
  }
}

void StreamSlots::renew_loop() {
  std::unique_lock lk(m_);
  while (!stopping_) {
    cv_.wait_for(lk, std::chrono::milliseconds(kRenewEveryMs), [&] { return stopping_; });
    if (stopping_ || open_ == 0 || !shared_) continue;
    lk.unlock();
    try {
      store_.renew_stream_slots(holder_, clock_.now() + kLeaseSeconds);
    } catch (const std::exception& e) {
      common::log::warning(std::string("stream slots not renewed: ") + e.what());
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
  releasing_cv_.notify_all();
  released_cv_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  if (releaser_.joinable()) releaser_.join();
  if (!shared_) return;
  try {
    store_.release_stream_slots_of(holder_);
  } catch (const std::exception& e) {
    common::log::warning(std::string("this node's stream slots stay taken until their leases end: ") + e.what());
  }
}

}  // namespace vexal::backend
