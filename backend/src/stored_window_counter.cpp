#include "stored_window_counter.h"

#include <algorithm>

#include "util.h"

namespace vexal::backend {
namespace {

// Every this many counts a node also removes the events of every key that are past their window.
constexpr uint64_t kSweepEvery = 1024;

}  // namespace

void StoredWindowCounter::count(std::string_view key, int64_t now, int64_t window, int keep) {
  store_.count_event(sha256_hex(key), now, window, std::max(keep, 1));
  if (++counts_ % kSweepEvery == 0) store_.sweep_events(now);
}

WindowCount StoredWindowCounter::read(std::string_view key, int64_t now, int64_t window, int most) {
  auto [count, oldest] = store_.read_events(sha256_hex(key), now, window, most);
  return {count, oldest};
}

void StoredWindowCounter::reset(std::string_view key) { store_.reset_events(sha256_hex(key)); }

}  // namespace vexal::backend
