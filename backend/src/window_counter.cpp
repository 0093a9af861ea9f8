#include "window_counter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "util.h"

namespace vexal::backend {

int64_t seconds_until_allowed(const WindowCount& c, int64_t now, int64_t window, int limit) {
  if (c.count < std::max(limit, 1)) return 0;
  return c.oldest + window - now;  // > 0: the oldest event is within the window
}

void MemoryWindowCounter::count(std::string_view key, int64_t now, int64_t window, int keep) {
  std::lock_guard lk(m_);
  if (++counts_since_sweep_ >= 4096 || keys_.size() >= max_keys_) sweep(now);
  auto& e = keys_[sha256(key)];
  e.times.push_back(now);
  e.window = std::max(e.window, window);
  while (static_cast<int>(e.times.size()) > std::max(keep, 1)) e.times.pop_front();
}

WindowCount MemoryWindowCounter::read(std::string_view key, int64_t now, int64_t window, int most) {
  std::lock_guard lk(m_);
  auto it = keys_.find(sha256(key));
  if (it == keys_.end()) return {};
  const auto& times = it->second.times;
  // The newest `most` of those within the window: counted from the back.
  WindowCount c;
  for (auto t = times.rbegin(); t != times.rend() && c.count<most&& * t + window> now; ++t) {
    ++c.count;
    c.oldest = *t;
  }
  return c;
}

void MemoryWindowCounter::reset(std::string_view key) {
  std::lock_guard lk(m_);
  keys_.erase(sha256(key));
}

size_t MemoryWindowCounter::key_count() {
  std::lock_guard lk(m_);
  return keys_.size();
}

void MemoryWindowCounter::sweep(int64_t now) {
  counts_since_sweep_ = 0;
  std::erase_if(keys_, [&](const auto& kv) {
    return kv.second.times.empty() || kv.second.times.back() + kv.second.window <= now;
  });
  if (keys_.size() < max_keys_) return;
  // Still full of live windows (a flood): the eighth whose last event is oldest goes at once,
  // so a flood costs one pass per many counts.
  std::vector<std::pair<int64_t, std::string>> by_age;
  by_age.reserve(keys_.size());
  for (const auto& [k, e] : keys_) by_age.emplace_back(e.times.back(), k);
  auto cut = by_age.begin() + static_cast<std::ptrdiff_t>(by_age.size() / 8 + 1);
  std::nth_element(by_age.begin(), cut - 1, by_age.end());
  for (auto it = by_age.begin(); it != cut; ++it) keys_.erase(it->second);
}

}  // namespace vexal::backend
