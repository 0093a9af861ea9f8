#include "pg_usage.h"

#include <algorithm>
#include <set>
#include <utility>

namespace vexal::backend::pg {
namespace {

constexpr int64_t kCountedTurnsKept = 2 * 86400;

// Counts one turn's tokens in its account's five-hour and weekly windows, once: the turn's id is
// kept two days, and a turn already counted adds nothing.
constexpr const char* kAddUsage =
    "WITH turn AS (INSERT INTO usage_turns(turn_id,user_id,at) VALUES($1,$2,$3) "
    "  ON CONFLICT(turn_id) DO NOTHING RETURNING user_id),"
    " old AS (DELETE FROM usage_turns WHERE at<$7::bigint AND EXISTS(SELECT 1 FROM turn)),"
    // The five-hour window opens at the first use after the previous one ran out.
    " five AS (INSERT INTO usage_windows AS w(user_id,kind,window_start,used) "
    "  SELECT user_id,'5h',$3::bigint,$4::bigint FROM turn ON CONFLICT(user_id,kind) DO UPDATE SET"
    "  used=CASE WHEN w.window_start+$5::bigint>$3::bigint THEN w.used+$4::bigint ELSE $4::bigint END,"
    "  window_start=CASE WHEN w.window_start+$5::bigint>$3::bigint THEN w.window_start"
    "  ELSE $3::bigint END),"
    " week AS (INSERT INTO usage_windows AS w(user_id,kind,window_start,used) "
    "  SELECT user_id,'week',$6::bigint,$4::bigint FROM turn ON CONFLICT(user_id,kind) DO UPDATE SET"
    "  used=CASE WHEN w.window_start=$6::bigint THEN w.used+$4::bigint ELSE $4::bigint END,"
    "  window_start=$6::bigint)"
    " SELECT count(*) FROM turn";

// Counts a group of turns ($1 ids, $2 accounts, $3 times, $4 tokens, $5 weeks, one element a turn)
// in one statement, each account's two rows updated once, as the turns would have counted one after
// another in the order of their times: each account's turns of the group share one week and lie
// within one five-hour span ($6), so at most one of them opens the next five-hour window, the first
// past the one open (those before it still count in the old one). Turns already counted add nothing;
// the ids of those added come back. The rows are taken in the order of the accounts, 5h before week.
constexpr const char* kAddUsageGroup =
    "WITH i AS (SELECT DISTINCT ON (turn_id) turn_id,user_id,at,tokens,week "
    "  FROM unnest($1::text[],$2::bigint[],$3::bigint[],$4::bigint[],$5::bigint[]) AS i(turn_id,user_id,at,tokens,week)"
    "  ORDER BY turn_id),"
    " turn AS (INSERT INTO usage_turns(turn_id,user_id,at) SELECT turn_id,user_id,at FROM i "
    "  ON CONFLICT(turn_id) DO NOTHING RETURNING turn_id),"
    " added AS (SELECT i.* FROM i JOIN turn USING(turn_id)),"
    " old AS (DELETE FROM usage_turns WHERE at<$7::bigint AND EXISTS(SELECT 1 FROM turn)),"
    " sums AS (SELECT user_id,min(at) AS first_at,max(week) AS week,sum(tokens)::bigint AS tokens FROM added "
    "  GROUP BY user_id),"
    " win AS (INSERT INTO usage_windows AS w(user_id,kind,window_start,used) "
    "  SELECT s.user_id,k.kind,CASE WHEN k.n=1 THEN s.first_at ELSE s.week END,s.tokens "
    "  FROM sums s CROSS JOIN (VALUES (1,'5h'),(2,'week')) k(n,kind) ORDER BY s.user_id,k.n "
    "  ON CONFLICT(user_id,kind) DO UPDATE SET"
    "  window_start=CASE WHEN w.kind='week' THEN excluded.window_start ELSE COALESCE((SELECT min(a.at) FROM added a"
    "   WHERE a.user_id=w.user_id AND a.at>=w.window_start+$6::bigint),w.window_start) END,"
    "  used=CASE WHEN w.kind='week' THEN"
    "   CASE WHEN w.window_start=excluded.window_start THEN w.used+excluded.used ELSE excluded.used END"
    "   ELSE COALESCE((SELECT sum(a.tokens)::bigint FROM added a WHERE a.user_id=w.user_id"
    "   AND a.at>=w.window_start+$6::bigint),w.used+excluded.used) END)"
    " SELECT turn_id FROM turn";

}  // namespace

UsageWindow Usage::window(int64_t user_id, const std::string& kind) {
  return pool_.read([&](Connection& c) -> UsageWindow {
    auto r = c.exec("SELECT window_start,used FROM usage_windows WHERE user_id=$1 AND kind=$2", {user_id, kind});
    if (r.rows() == 0) return {};
    return UsageWindow{r.i64(0, 0), r.i64(0, 1), true};
  });
}

bool Usage::add(const std::string& turn_id, int64_t user_id, int64_t tokens, int64_t at, int64_t five_hour,
                int64_t week_start, const std::string& slot) {
  // Every turn of an account updates the account's two usage rows and holds them until its
  // commit has reached the disk: turns that end together on this node are written as one group,
  // so one flush for many turns, rather than one each, lets an account's turns end faster than
  // the disk flushes.
  PendingUsage mine;
  mine.turn_id = turn_id, mine.user_id = user_id, mine.tokens = tokens, mine.at = at;
  mine.five_hour = five_hour, mine.week_start = week_start, mine.slot = slot;
  groups_.run(mine, [&](std::vector<PendingUsage*>& group) {
    write_group(group, [&](std::vector<PendingUsage*>& g) { write(g); });
  });
  return mine.added;
}

// One statement for the group, or (turns of an account far apart in time or in two weeks) one
// per turn, all sent at once and run as one transaction; a second run (after a lost answer) finds
// the turns counted and adds nothing. The group's stream slots are let go of in the same round
// trip, in a transaction of their own ahead of it that does not wait for the disk (the usage's
// would hold the accounts' slot counts through its flush).
void Usage::write(std::vector<PendingUsage*>& group) {
  // By account, so transactions of two nodes take accounts' rows in one order and cannot wait
  // for each other; each account's turns in the order of their times.
  std::stable_sort(group.begin(), group.end(), [](const PendingUsage* a, const PendingUsage* b) {
    return std::pair(a->user_id, a->at) < std::pair(b->user_id, b->at);
  });
  const bool at_once = one_statement_counts(group);
  std::vector<std::string> lists;  // the group statement's arrays, which its parameters point at
  std::vector<Connection::Query> qs;
  if (at_once) {
    std::vector<std::string> ids;
    std::vector<int64_t> users, ats, tokens, weeks;
    int64_t oldest = group.front()->at;
    for (const PendingUsage* u : group) {
      ids.push_back(u->turn_id);
      users.push_back(u->user_id), ats.push_back(u->at), tokens.push_back(u->tokens);
      weeks.push_back(u->week_start);
      oldest = std::min(oldest, u->at);
    }
    lists = {pg::text_array(ids), pg::int_array(users), pg::int_array(ats), pg::int_array(tokens),
             pg::int_array(weeks)};
    qs.push_back(
        {kAddUsageGroup,
         {lists[0], lists[1], lists[2], lists[3], lists[4], group.front()->five_hour, oldest - kCountedTurnsKept}});
  } else {
    for (const PendingUsage* u : group)
      qs.push_back(
          {kAddUsage,
           {u->turn_id, u->user_id, u->at, u->tokens, u->five_hour, u->week_start, u->at - kCountedTurnsKept}});
  }
  std::vector<std::string> slots;
  for (const PendingUsage* u : group)
    if (!u->slot.empty()) slots.push_back(u->slot);
  const pg::StreamCounts::LetGo letting = streams_.let_go_of(slots);
  const auto usage_alone = [&] { return pool_.idempotent([&](Connection& c) { return c.batch(qs); }); };
  std::vector<Result> rs;
  if (letting.queries.empty()) {
    rs = usage_alone();
  } else {
    std::vector<Connection::Outcome> out;
    try {
      out = pool_.write_one([&](Connection& c) { return c.batches({letting.queries, qs}); });
    } catch (const pg::Lost&) {
      streams_.owe(letting);
      rs = usage_alone();
    } catch (...) {
      streams_.owe(letting);
      throw;
    }
    if (!out.empty()) {
      if (out[0].error) streams_.owe(letting);
      if (out[1].error) std::rethrow_exception(out[1].error);
      rs = std::move(out[1].results);
    }
  }
  if (!at_once) {
    for (size_t i = 0; i < group.size(); ++i) group[i]->added = rs[i].i64(0, 0) > 0;
    return;
  }
  std::set<std::string> added;
  for (int i = 0; i < rs[0].rows(); ++i) added.insert(rs[0].text(i, 0));
  // A turn sent twice in one group counts once: the first of them.
  std::set<std::string> seen;
  for (PendingUsage* u : group) u->added = added.count(u->turn_id) > 0 && seen.insert(u->turn_id).second;
}

// Whether the group statement counts these turns (sorted by account and time) as they would count
// one by one: one five-hour length, and each account's turns in one week and one five-hour span.
bool Usage::one_statement_counts(const std::vector<PendingUsage*>& group) {
  const PendingUsage* first = nullptr;  // the account's first turn
  for (const PendingUsage* u : group) {
    if (u->five_hour <= 0 || u->five_hour != group.front()->five_hour) return false;
    if (!first || first->user_id != u->user_id) first = u;
    if (u->week_start != first->week_start || u->at - first->at >= u->five_hour) return false;
  }
  return true;
}

}  // namespace vexal::backend::pg
