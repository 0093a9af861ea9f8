// Events counted per key within a sliding window: failed sign-ins (of an account at an address, of
// an address, of an account), the addresses an account signed in from. The interface is what the
// sign-in limits need of a count; this process keeps it in memory (MemoryWindowCounter), and a
// database shared by several nodes can keep it instead.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexal::backend {

struct WindowCount {
  int count = 0;       // events later than now - window, at most the newest `most` asked for
  int64_t oldest = 0;  // the time of the oldest of those (0 when there are none)
};

class WindowCounter {
 public:
  virtual ~WindowCounter() = default;
  // Counts one event of `key` at `now`. Reads of the key ask for at most `keep` events and for
  // this `window`, so older ones, and more than `keep`, need not be kept.
  virtual void count(std::string_view key, int64_t now, int64_t window, int keep) = 0;
  // The newest events of `key` later than `now - window`, at most `most` of them.
  virtual WindowCount read(std::string_view key, int64_t now, int64_t window, int most) = 0;
  // Forgets every event of `key`.
  virtual void reset(std::string_view key) = 0;
};

// Seconds until a key allowed `limit` events per window may have one more (0: now), given
// read(key, now, window, limit).
int64_t seconds_until_allowed(const WindowCount& c, int64_t now, int64_t window, int limit);

// In this process's memory, bounded whatever callers send: a key is hashed to a fixed size,
// keeps at most `keep` times, and keys whose window has passed are swept out; past `max_keys`
// the keys whose last event is oldest go first.
class MemoryWindowCounter final : public WindowCounter {
 public:
  explicit MemoryWindowCounter(size_t max_keys = 200000) : max_keys_(max_keys) {}

  void count(std::string_view key, int64_t now, int64_t window, int keep) override;
  WindowCount read(std::string_view key, int64_t now, int64_t window, int most) override;
  void reset(std::string_view key) override;
  size_t key_count();

 private:
  struct Events {
    std::deque<int64_t> times;  // oldest first
    int64_t window = 0;         // of the last count: when the key may be swept
  };
  void sweep(int64_t now);

  std::mutex m_;
  size_t max_keys_;
  std::unordered_map<std::string, Events> keys_;
  uint64_t counts_since_sweep_ = 0;
};

}  // namespace vexal::backend
