// Usage windows on PostgreSQL: each account's five-hour and weekly windows, counted in place by
// the turns of every node. Turns that end together on a node are written as one group, with the
// stream slots they let go of.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "group_commit.h"
#include "pg_conn.h"
#include "pg_stream_counts.h"
#include "store.h"

namespace vexal::backend::pg {

class Usage {
 public:
  Usage(Pool& pool, StreamCounts& streams) : pool_(pool), streams_(streams) {}

  // The account's window of `kind` ("5h" or "week").
  UsageWindow window(int64_t user_id, const std::string& kind);
  // Counts the turn once (false when `turn_id` was counted already), letting go of the stream's
  // `slot` (when not empty) in the same round trip.
  bool add(const std::string& turn_id, int64_t user_id, int64_t tokens, int64_t at, int64_t five_hour,
           int64_t week_start, const std::string& slot);

 private:
  void write(std::vector<PendingUsage*>& group);
  static bool one_statement_counts(const std::vector<PendingUsage*>& group);

  Pool& pool_;
  StreamCounts& streams_;
  Grouped<PendingUsage> groups_;
};

}  // namespace vexal::backend::pg
