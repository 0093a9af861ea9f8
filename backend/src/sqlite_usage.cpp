#include "sqlite_usage.h"

#include <algorithm>

namespace vexal::backend::sqlite {
namespace {

// Counted turns are kept this long: far past any retry of their write.
constexpr int64_t kCountedTurnsKept = 2 * 86400;

}  // namespace

UsageWindow usage_on(Conn& conn, int64_t user_id, const std::string& kind) {
  Stmt s(conn, "SELECT window_start,used FROM usage_windows WHERE user_id=? AND kind=?");
  s.bind(1, user_id).bind(2, kind);
  if (!s.step()) return {};
  return UsageWindow{s.i64(0), s.i64(1), true};
}

void write_usage(Conn& db, std::vector<PendingUsage*>& group) {
  int64_t newest = group.front()->at;
  for (const PendingUsage* u : group) newest = std::max(newest, u->at);
  // Before this group's turns go in, so none of them goes out with the old.
  Stmt old(db, "DELETE FROM usage_turns WHERE at<?");
  old.bind(1, newest - kCountedTurnsKept).step();
  std::vector<int64_t> accounts;
  for (PendingUsage* u : group) {
    Stmt seen(db, "INSERT INTO usage_turns(turn_id,user_id,at) VALUES(?,?,?) ON CONFLICT(turn_id) DO NOTHING");
    seen.bind(1, u->turn_id).bind(2, u->user_id).bind(3, u->at).step();
    u->added = sqlite3_changes(db.db()) > 0;
    if (u->added && std::find(accounts.begin(), accounts.end(), u->user_id) == accounts.end())
      accounts.push_back(u->user_id);
  }
  for (int64_t user_id : accounts) {
    UsageWindow five, week;
    {
      Stmt read(db, "SELECT kind,window_start,used FROM usage_windows WHERE user_id=?");
      read.bind(1, user_id);
      while (read.step()) (read.text(0) == "5h" ? five : week) = UsageWindow{read.i64(1), read.i64(2), true};
    }
    for (const PendingUsage* u : group) {
      if (!u->added || u->user_id != user_id) continue;
      // The five-hour window opens at the first use after the previous one ran out.
      if (five.open && five.window_start + u->five_hour > u->at) {
        five.used += u->tokens;
      } else {
        five = UsageWindow{u->at, u->tokens, true};
      }
      week = UsageWindow{u->week_start,
                         week.open && week.window_start == u->week_start ? week.used + u->tokens : u->tokens, true};
    }
    Stmt put(db,
             "INSERT INTO usage_windows(user_id,kind,window_start,used) VALUES(?1,'5h',?2,?3),(?1,'week',?4,?5) "
             "ON CONFLICT(user_id,kind) DO UPDATE SET window_start=excluded.window_start, used=excluded.used");
    put.bind(1, user_id).bind(2, five.window_start).bind(3, five.used).bind(4, week.window_start).bind(5, week.used);
    put.step();
  }
}

}  // namespace vexal::backend::sqlite
