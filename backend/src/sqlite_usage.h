// Usage windows in the SQLite file: each account's five-hour and weekly windows, and the turns
// counted, so that a turn written again counts once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "group_commit.h"
#include "sqlite_conn.h"
#include "store.h"

namespace vexal::backend::sqlite {

// The account's window of `kind` ("5h" or "week"), read on `conn`.
UsageWindow usage_on(Conn& conn, int64_t user_id, const std::string& kind);

// In a write transaction: each turn not counted before is marked added, and each account's
// windows take its new turns in the order they came, read once and written once for the group
// (two statements a turn fewer: the group is written while every other turn's end waits).
void write_usage(Conn& db, std::vector<PendingUsage*>& group);

}  // namespace vexal::backend::sqlite
