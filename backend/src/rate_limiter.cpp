/*
 * Keeps one queue of failure times per hashed key, all under a single mutex. blocked_for drops
 * times that have left the window and answers from what remains, while hit appends a time and now
 * and then runs sweep to bound the map. Limit and window come with each call and are not stored,
 * so the calls for one key should agree on them.
 */
#include "rate_limiter.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "util.hpp"

namespace vexal::backend {

std::string RateLimiter::digest(std::string_view key) { return sha256(key); }

int64_t RateLimiter::blocked_for(std::string_view key, int64_t now, int limit, int64_t window) {
  std::lock_guard lk(m_);
  auto it = hits_.find(digest(key));
  if (it == hits_.end()) return 0;
  auto& q = it->second;
  while (!q.empty() && q.front() + window <= now) q.pop_front();
  if (q.empty()) {
    hits_.erase(it);
    return 0;
  }
  if (static_cast<int>(q.size()) < limit) return 0;
  // With limit 3, window 300 and times 100, 160 and 200, a call at 250 answers 100 + 300 - 250 =
  // 150.
  return q.front() + window - now;
}

void RateLimiter::hit(std::string_view key, int64_t now, int limit, int64_t window) {
  std::lock_guard lk(m_);
  if (++hits_since_sweep_ >= 4096 || hits_.size() >= max_keys_) sweep(now, window);
  auto& q = hits_[digest(key)];
  q.push_back(now);
  while (static_cast<int>(q.size()) > std::max(limit, 1)) q.pop_front();
}

size_t RateLimiter::key_count() {
  std::lock_guard lk(m_);
  return hits_.size();
}

// The caller must already hold m_, which is not recursive.
void RateLimiter::sweep(int64_t now, int64_t window) {
  hits_since_sweep_ = 0;
  std::erase_if(hits_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() + window <= now; });
  if (hits_.size() < max_keys_) return;
  // Still full of live windows (a flood): the eighth whose last failure is oldest goes at once,
  // so a flood costs one pass per many hits.
  std::vector<std::pair<int64_t, std::string>> by_age;
  by_age.reserve(hits_.size());
  for (const auto& [k, q] : hits_) by_age.emplace_back(q.back(), k);
  // Of 200000 keys, 200000 / 8 + 1 = 25001 go.
  auto cut = by_age.begin() + static_cast<std::ptrdiff_t>(by_age.size() / 8 + 1);
  std::nth_element(by_age.begin(), cut - 1, by_age.end());
  for (auto it = by_age.begin(); it != cut; ++it) hits_.erase(it->second);
}

}  // namespace vexal::backend
