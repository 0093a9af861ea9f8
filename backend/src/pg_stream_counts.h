// An account's open chat streams on PostgreSQL, counted across the nodes: one row per node (its
// holder) and account, counted up and down in place under the account's advisory lock. Takes that
// come together on a node are written in one transaction, and so are releases.
#pragma once
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "group_commit.h"
#include "pg_conn.h"

namespace vexal::backend::pg {

// The first statement of a batch that writes what only guards (stream slots with their leases, the
// sign-in limits' counts): its commit does not wait for the disk. A crash of the database may forget
// the last moment's of them, which costs a lease that frees itself, a failure not counted or an
// address to be known again at the next sign-in.
constexpr const char* kFleeting = "SELECT set_config('synchronous_commit', 'off', true)";

class StreamCounts {
 public:
  explicit StreamCounts(Pool& pool) : pool_(pool) {}

  // Takes `slot` of the account for `holder` when the account has fewer than `limit` live ones over
  // all its holders. `with`, when given, is sent ahead of the take in its round trip and
  // transaction, and its results are appended to `with_results`.
  bool take(int64_t user_id, const std::string& slot, const std::string& holder, int64_t limit, int64_t now,
            int64_t lease_until, const std::vector<Connection::Query>* with = nullptr,
            std::vector<Result>* with_results = nullptr);
  // Lets go of slots this store gave (others, and those whose lease ran out, count nothing).
  void release(const std::vector<std::string>& slots);
  // Whether `slot` is still this store's to let go of.
  bool holds(const std::string& slot);
  // Lets go of slots in another's round trip: `queries`, a transaction of their own, count them down
  // (none when the slots are not this store's). Once taken here the slots are no longer this store's
  // to let go of: when the queries could not be written, `owe` counts them down with the next group.
  struct LetGo {
    std::vector<Connection::Query> queries;
    std::map<std::pair<std::string, int64_t>, int64_t> rows;
  };
  LetGo let_go_of(const std::vector<std::string>& slots);
  void owe(const LetGo& l);
  void renew(const std::string& holder, int64_t lease_until);
  void release_all_of(const std::string& holder);

 private:
  // A take asks for one slot of an account; a release lets go of slots this store gave.
  struct Pending {
    bool take = true;
    std::vector<std::string> slots;
    std::string holder;
    int64_t user_id = 0, limit = 0, now = 0, lease_until = 0;
    // A release's slots, by the row that counts them: found once, so a group written again item by
    // item counts each of them down once.
    std::map<std::pair<std::string, int64_t>, int64_t> let_go;
    const std::vector<Connection::Query>* with = nullptr;
    std::vector<Result>* with_results = nullptr;
    bool found = false, taken = false, done = false;
    std::exception_ptr error;
  };

  // Takes are written one group at a time, and so are releases, but a release on its way does not
  // hold up the next take: both change the holder's count by so many, whichever commits first, and
  // only takes add to what this store holds.
  void write(Pending& mine);
  // One row per holder and account: under the account's lock, in the order of the accounts (so
  // transactions of two nodes cannot wait for each other), the leases that ran out go, the slots let
  // go of are counted down and as many of those asked for as the account has left are counted up,
  // the first asked first. The row's count is changed in place: no new row per stream.
  void count(std::vector<Pending*>& group);
  // Takes `slots` out of those this store holds, by the row that counts them.
  void forget(const std::vector<std::string>& slots, std::map<std::pair<std::string, int64_t>, int64_t>& rows);

  Pool& pool_;
  Grouped<Pending> take_groups_, release_groups_;
  // The slots this store gave and has not let go of, by the row (holder, account) that counts them.
  std::mutex held_m_;
  std::map<std::pair<std::string, int64_t>, std::set<std::string>> held_;
  std::unordered_map<std::string, std::pair<std::string, int64_t>> slot_row_;
  // Slots let go of whose release failed (the database down), by row: counted down with the next group.
  std::map<std::pair<std::string, int64_t>, int64_t> owed_;
};

}  // namespace vexal::backend::pg
