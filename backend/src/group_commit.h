// Group commit for both stores: calls that need the same rows (an account's usage, its stream
// slots) and come together on one node are written by one of them in one transaction.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

namespace vexal::backend {

// Calls that come while one group of them is being written wait, and are then written together by
// one of them in one transaction: one commit, one round trip and one hold of the rows they share
// for the whole group (group commit).
template <class Item>
class Grouped {
 public:
  // Returns once `write(group)` ran on a group holding `item`; `write` sets each item's outcome.
  template <class Write>
  void run(Item& item, Write&& write) {
    std::unique_lock lk(m_);
    waiting_.push_back(&item);
    while (!item.done) {
      if (writing_) {
        cv_.wait(lk);
        continue;
      }
      writing_ = true;
      std::vector<Item*> group;
      group.swap(waiting_);
      lk.unlock();
      write(group);
      lk.lock();
      writing_ = false;
      for (Item* p : group) p->done = true;
      cv_.notify_all();  // the items written, and a next writer for those that came meanwhile
    }
    if (item.error) std::rethrow_exception(item.error);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Item*> waiting_;
  bool writing_ = false;
};

// One turn's usage waiting to be written with the others of its group; `added` is false when the
// turn was counted before (its id is known).
struct PendingUsage {
  std::string turn_id;
  int64_t user_id = 0, tokens = 0, at = 0, five_hour = 0, week_start = 0;
  bool added = false, done = false;
  std::exception_ptr error;
};

// Writes a group at once; when the database refuses it for something other than being down or
// busy (an account just removed), each item is written alone, so only its own fails.
template <class Item, class WriteAll>
void write_group(std::vector<Item*>& group, WriteAll&& write_all) noexcept {
  try {
    write_all(group);
  } catch (const StoreUnavailable&) {
    for (Item* i : group) i->error = std::current_exception();
  } catch (...) {
    if (group.size() == 1) {
      group[0]->error = std::current_exception();
      return;
    }
    for (Item* i : group) {
      std::vector<Item*> one{i};
      write_group(one, write_all);
    }
  }
}

}  // namespace vexal::backend
