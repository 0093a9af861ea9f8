// Chat streams open at once: this node's total in memory (each stream holds one of its workers),
// and each account's in the database its nodes share (PostgreSQL), so an account's streams count
// across every node of it. A slot taken in the database carries a lease that this node renews
// while it runs; the slots of a node that died free themselves when their leases run out. A node
// alone on its SQLite file counts each account's streams in its memory, as it does the sign-in
// limits: there is no other node to count with, and a stream then writes nothing for its slot.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store.h"
#include "util.h"

namespace vexal::backend {

class StreamSlots {
 public:
  static constexpr int64_t kLeaseSeconds = 60;
  static constexpr int kRenewEveryMs = 20000;

  StreamSlots(Store& store, const Clock& clock, int node_limit, int account_limit);
  ~StreamSlots() { stop(); }
  StreamSlots(const StreamSlots&) = delete;
  StreamSlots& operator=(const StreamSlots&) = delete;

  // A slot for a stream of the account, or none when this node or the account holds its most.
  // StoreUnavailable when the database cannot count.
  std::optional<std::string> take(int64_t user_id);
  // A chat turn's reads, with a slot for the account when this node has seen the token before and
  // so knows whose it is (on PostgreSQL one round trip for both): `slot` is the slot if one was
  // taken, which the caller lets go of when the chat does not start after all.
  TurnReads read_and_take(const std::string& token_hash, const std::string& session_id,
                          std::optional<std::string>& slot);
  // Lets go of the slot: at once on this node, in the database just after (in the background).
  void release(const std::string& slot);
  // Ends the renewals and lets go of this node's slots in the database.
  void stop();

 private:
  void renew_loop();
  void remember(const std::string& token_hash, const TurnReads& r);
  void release_loop();

  Store& store_;
  const Clock& clock_;
  const int node_limit_, account_limit_;
  const bool shared_;         // counted in the database (PostgreSQL), else in `held_`
  const std::string holder_;  // this run of this node
  std::mutex m_;
  std::condition_variable cv_;            // the renewer's: the node stops
  std::condition_variable releasing_cv_;  // the releaser's: slots to let go of, or the node stops
  std::condition_variable released_cv_;   // slots let go of are out of the database
  int open_ = 0;
  bool stopping_ = false;
  std::vector<std::string> releasing_;  // slots let go of, not yet taken up by the background
  uint64_t let_go_ = 0, released_ = 0;  // slots let go of on this node, and of them those out of the database
  std::unordered_map<std::string, int64_t> held_;            // not shared: the slots open, by their account
  std::unordered_map<int64_t, int> per_account_;             // not shared: how many each account holds
  std::unordered_map<std::string, int64_t> token_accounts_;  // shared: whose tokens seen lately are
  std::thread renewer_, releaser_;
};

}  // namespace vexal::backend
