// The sign-in limits' counts (window_counter.h) kept in the database, so every node of one
// database counts the same failures and knows the same signed-in addresses, and the counts
// outlive a restart. Keys are stored as hashes: neither an e-mail nor an address stands in the
// table, and however large a key, its row is not.
#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

#include "store.h"
#include "window_counter.h"

namespace vexal::backend {

class StoredWindowCounter final : public WindowCounter {
 public:
  explicit StoredWindowCounter(Store& store) : store_(store) {}

  void count(std::string_view key, int64_t now, int64_t window, int keep) override;
  WindowCount read(std::string_view key, int64_t now, int64_t window, int most) override;
  void reset(std::string_view key) override;

 private:
  Store& store_;
  std::atomic<uint64_t> counts_{0};
};

}  // namespace vexal::backend
