// Sliding-window counter of failed sign-ins per key (an account at an address, an address).
// Bounded whatever callers send: a key is hashed to a fixed size, a key keeps at most
// `limit` times, and keys whose window has passed are swept out.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexal::backend {

class RateLimiter {
 public:
  // Keys beyond this count make the oldest windows go first.
  explicit RateLimiter(size_t max_keys = 200000) : max_keys_(max_keys) {}

  // Seconds until the key may try again, 0 when it may now.
  int64_t blocked_for(std::string_view key, int64_t now, int limit, int64_t window);
  // Counts one failure; only the newest `limit` times are kept.
  void hit(std::string_view key, int64_t now, int limit, int64_t window);
  size_t key_count();

 private:
  static std::string digest(std::string_view key);
  void sweep(int64_t now, int64_t window);

  std::mutex m_;
  size_t max_keys_;
  std::unordered_map<std::string, std::deque<int64_t>> hits_;
  uint64_t hits_since_sweep_ = 0;
};

}  // namespace vexal::backend
