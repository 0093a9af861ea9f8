#include "rate_limiter.hpp"

namespace vexal {

int64_t RateLimiter::blocked_for(const std::string& key, int64_t now, int limit, int64_t window) {
  std::lock_guard lk(m_);
  auto it = hits_.find(key);
  if (it == hits_.end()) return 0;
  auto& q = it->second;
  while (!q.empty() && q.front() + window <= now) q.pop_front();
  if (static_cast<int>(q.size()) < limit) return 0;
  return q.front() + window - now;
}

void RateLimiter::hit(const std::string& key, int64_t now) {
  std::lock_guard lk(m_);
  if (hits_.size() > 100000) hits_.clear();  // bounded memory under a flood of distinct keys
  hits_[key].push_back(now);
}

}  // namespace vexal
