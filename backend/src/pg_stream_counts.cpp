#include "pg_stream_counts.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vexal::backend::pg {
namespace {

// The first half of the keys of the advisory locks that takers of one account's stream slots hold.
constexpr int64_t kStreamSlotLocks = 0x76786c73;

// Up to $3 more of account $1's streams for holder $2, within the account's limit $4 over all its
// holders, the holder's lease running to $5 at least: how many it got, and whether the holder's
// row was there (when its lease ran out, the streams it counted are gone from the account's count).
constexpr const char* kTakeSlots =
    "WITH mine AS (SELECT 1 FROM stream_counts WHERE user_id=$1 AND holder=$2),"
    " free AS (SELECT GREATEST(0, LEAST($3::bigint,"
    "  $4::bigint - (SELECT COALESCE(sum(streams),0) FROM stream_counts WHERE user_id=$1))) AS n),"
    " put AS (INSERT INTO stream_counts AS c(user_id,holder,streams,lease_until) SELECT $1,$2,n,$5 FROM free"
    "  WHERE n>0 ON CONFLICT(user_id,holder) DO UPDATE SET streams=c.streams+excluded.streams,"
    "  lease_until=GREATEST(c.lease_until,excluded.lease_until))"
    " SELECT n,(SELECT count(*) FROM mine) FROM free";

constexpr const char* kLockAccount = "SELECT pg_advisory_xact_lock($1::integer, ($2::bigint % 2147483647)::integer)";
constexpr const char* kCountDown =
    "UPDATE stream_counts SET streams=GREATEST(streams-$3,0) WHERE user_id=$1 AND holder=$2";

}  // namespace

StreamCounts::LetGo StreamCounts::let_go_of(const std::vector<std::string>& slots) {
  LetGo l;
  {
    std::lock_guard lk(held_m_);
    forget(slots, l.rows);
  }
  if (l.rows.empty()) return l;
  // As a group of releases counts them: the accounts' locks in their order. The holders' names are
  // those of `rows`, whose nodes stay where they are as the result moves.
  std::map<int64_t, std::vector<std::pair<const std::string*, int64_t>>> by_account;
  for (auto& [row, n] : l.rows) by_account[row.second].emplace_back(&row.first, n);
  l.queries.push_back({kFleeting, {}});
  for (auto& [account, rows] : by_account) {
    l.queries.push_back({kLockAccount, {kStreamSlotLocks, account}});
    for (auto& [holder, n] : rows) l.queries.push_back({kCountDown, {account, *holder, n}});
  }
  return l;
}

void StreamCounts::owe(const LetGo& l) {
  std::lock_guard lk(held_m_);
  for (auto& [row, n] : l.rows) owed_[row] += n;
}

void StreamCounts::forget(const std::vector<std::string>& slots,
                          std::map<std::pair<std::string, int64_t>, int64_t>& rows) {
  for (const std::string& slot : slots) {
    auto it = slot_row_.find(slot);
    if (it == slot_row_.end()) continue;  // not this store's, or its lease ran out
    ++rows[it->second];
    if (auto h = held_.find(it->second); h != held_.end() && h->second.erase(slot) && h->second.empty()) held_.erase(h);
    slot_row_.erase(it);
  }
}

bool StreamCounts::take(int64_t user_id, const std::string& slot, const std::string& holder, int64_t limit, int64_t now,
                        int64_t lease_until, const std::vector<Connection::Query>* with,
                        std::vector<Result>* with_results) {
  // Takers for one account, on whatever node, count one after the other: they hold the account's
  // lock until their transaction ends, and each statement after the lock reads what the taker
  // before it committed. On one node the takers that come together take their slots in one
  // transaction, so they wait for the lock once, not each.
  Pending mine;
  mine.user_id = user_id, mine.limit = limit, mine.now = now, mine.lease_until = lease_until;
  mine.slots = {slot}, mine.holder = holder;
  mine.with = with, mine.with_results = with_results;
  write(mine);
  return mine.taken;
}

void StreamCounts::release(const std::vector<std::string>& slots) {
  Pending mine;
  mine.take = false, mine.slots = slots;
  try {
    write(mine);
  } catch (...) {
    // Counted down with the next group this store writes: left as it was, the account would
    // keep a stream fewer for as long as this node renews its lease.
    std::lock_guard lk(held_m_);
    for (auto& [row, n] : mine.let_go) owed_[row] += n;
    throw;
  }
}

bool StreamCounts::holds(const std::string& slot) {
  std::lock_guard lk(held_m_);
  return slot_row_.contains(slot);
}

void StreamCounts::renew(const std::string& holder, int64_t lease_until) {
  // The holder's rows in the order of their accounts, as takers lock them, so a renewal and a
  // take never wait for each other in a circle; rows that count nothing go.
  pool_.idempotent([&](Connection& c) {
    c.batch({{kFleeting, {}},
             {"UPDATE stream_counts c SET lease_until=$1 FROM (SELECT user_id FROM stream_counts WHERE holder=$2 "
              "ORDER BY user_id FOR UPDATE) mine WHERE c.holder=$2 AND c.user_id=mine.user_id",
              {lease_until, holder}},
             {"DELETE FROM stream_counts WHERE holder=$1 AND streams<=0", {holder}}});
  });
}

void StreamCounts::release_all_of(const std::string& holder) {
  pool_.idempotent([&](Connection& c) {
    c.batch({{kFleeting, {}}, {"DELETE FROM stream_counts WHERE holder=$1", {holder}}});
  });
  std::lock_guard lk(held_m_);
  for (auto it = held_.lower_bound({holder, std::numeric_limits<int64_t>::min()});
       it != held_.end() && it->first.first == holder;) {
    for (const std::string& slot : it->second) slot_row_.erase(slot);
    it = held_.erase(it);
  }
}

void StreamCounts::write(Pending& mine) {
  (mine.take ? take_groups_ : release_groups_).run(mine, [&](std::vector<Pending*>& group) {
    write_group(group, [&](std::vector<Pending*>& g) { count(g); });
  });
}

void StreamCounts::count(std::vector<Pending*>& group) {
  using Row = std::pair<std::string, int64_t>;  // holder, account
  struct Change {
    std::vector<Pending*> takers;
    int64_t let_go = 0, limit = 0, now = 0, lease_until = 0;
    size_t result = 0;  // of the take
  };
  std::map<int64_t, std::map<std::string, Change>> by_account;
  std::map<Row, int64_t> owed;
  {
    std::lock_guard lk(held_m_);
    owed = std::exchange(owed_, {});
    for (auto& [row, n] : owed) by_account[row.second][row.first].let_go += n;
    for (Pending* p : group) {
      if (p->take) {
        Change& c = by_account[p->user_id][p->holder];
        c.limit = c.takers.empty() ? p->limit : std::min(c.limit, p->limit);
        c.now = c.takers.empty() ? p->now : std::min(c.now, p->now);
        c.lease_until = std::max(c.lease_until, p->lease_until);
        c.takers.push_back(p);
        continue;
      }
      if (!p->found) {
        p->found = true;
        forget(p->slots, p->let_go);
      }
      for (auto& [row, n] : p->let_go) by_account[row.second][row.first].let_go += n;
    }
  }
  if (by_account.empty()) return;
  std::vector<Connection::Query> qs;
  for (Pending* p : group)
    if (p->with) qs.insert(qs.end(), p->with->begin(), p->with->end());
  const size_t with_end = qs.size();
  qs.push_back({kFleeting, {}});
  for (auto& [account, rows] : by_account) {
    qs.push_back({kLockAccount, {kStreamSlotLocks, account}});
    for (auto& [holder, c] : rows) {
      if (!c.takers.empty())
        qs.push_back({"DELETE FROM stream_counts WHERE user_id=$1 AND lease_until<=$2", {account, c.now}});
      if (c.let_go > 0) qs.push_back({kCountDown, {account, holder, c.let_go}});
      if (c.takers.empty()) continue;
      c.result = qs.size();
      qs.push_back({kTakeSlots, {account, holder, static_cast<int64_t>(c.takers.size()), c.limit, c.lease_until}});
    }
  }
  std::vector<Result> rs;
  try {
    rs = pool_.write_one([&](Connection& c) { return c.batch(qs); });
  } catch (...) {
    std::lock_guard lk(held_m_);
    for (auto& [row, n] : owed) owed_[row] += n;
    throw;
  }
  for (size_t i = 0, at = 0; at < with_end; ++i)
    if (Pending* p = group[i]; p->with)
      for (size_t k = 0; k < p->with->size(); ++k) p->with_results->push_back(std::move(rs[at++]));
  std::lock_guard lk(held_m_);
  for (auto& [account, rows] : by_account)
    for (auto& [holder, c] : rows) {
      if (c.takers.empty()) continue;
      const Row row{holder, account};
      const int64_t granted = rs[c.result].i64(0, 0);
      if (rs[c.result].i64(0, 1) == 0) {
        if (auto h = held_.find(row); h != held_.end()) {
          for (const std::string& slot : h->second) slot_row_.erase(slot);
          held_.erase(h);
        }
      }
      for (int64_t i = 0; i < granted && i < static_cast<int64_t>(c.takers.size()); ++i) {
        Pending* p = c.takers[static_cast<size_t>(i)];
        p->taken = true;
        held_[row].insert(p->slots.front());
        slot_row_[p->slots.front()] = row;
      }
    }
}

}  // namespace vexal::backend::pg
