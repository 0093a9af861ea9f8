// Sliding-window counter of failed sign-ins, per key (an address, an account).
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace vexal {

class RateLimiter {
 public:
  // Seconds until the key may try again, 0 when it may now.
  int64_t blocked_for(const std::string& key, int64_t now, int limit, int64_t window);
  void hit(const std::string& key, int64_t now);

 private:
  std::mutex m_;
  std::map<std::string, std::deque<int64_t>> hits_;
};

}  // namespace vexal
