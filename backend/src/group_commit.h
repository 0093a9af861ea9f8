// Group commit for both stores: calls that need the same rows (an account's usage, its stream
// slots) and come together on one node are written by one of them in one transaction.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

namespace vexal::backend {

// Calls that come while one group of them is being written wait, and are then written together by
// one of them in one transaction: one commit, one round trip and one hold of the rows they share
// for the whole group (group commit). A waiting call is woken when its group is written, or to
// write the next group; a writer goes on with the groups that came meanwhile (a few), as it is
// running already. (Waking every call at each commit woke each several times a call, each going
// through the one lock, and a writer handing on to one asleep waited for it to be woken: under
// load most of a call's time.)
template <class Item>
class Grouped {
 public:
  // Returns once `write(group)` ran on a group holding `item`; `write` sets each item's outcome.
  template <class Write>
  void run(Item& item, Write&& write) {
    // Shared with the writer, which wakes it outside the lock, when this call may have returned.
    auto wake = std::make_shared<std::condition_variable>();
    std::unique_lock lk(m_);
    waiting_.push_back({&item, wake});
    while (!item.done) {
      if (writing_) {
        wake->wait(lk);
        continue;
      }
      writing_ = true;
      std::vector<std::shared_ptr<std::condition_variable>> woken;
      for (int n = 0; n < kMostGroups && !waiting_.empty(); ++n) {
        std::vector<Waiter> taken;
        taken.swap(waiting_);
        lk.unlock();
        for (auto& w : woken) w->notify_one();  // the previous group's, outside the lock
        woken.clear();
        std::vector<Item*> group;
        group.reserve(taken.size());
        for (const Waiter& w : taken) group.push_back(w.item);
        write(group);
        lk.lock();
        for (Waiter& w : taken) {
          w.item->done = true;
          woken.push_back(std::move(w.wake));
        }
      }
      writing_ = false;
      if (!waiting_.empty()) woken.push_back(waiting_.front().wake);  // the next group's writer
      lk.unlock();
      for (auto& w : woken) w->notify_one();
      lk.lock();
    }
    if (item.error) std::rethrow_exception(item.error);
  }

 private:
  static constexpr int kMostGroups = 3;
  struct Waiter {
    Item* item;
    std::shared_ptr<std::condition_variable> wake;
  };
  std::mutex m_;
  std::vector<Waiter> waiting_;
  bool writing_ = false;
};

// One turn's usage waiting to be written with the others of its group; `added` is false when the
// turn was counted before (its id is known).
struct PendingUsage {
  std::string turn_id;
  int64_t user_id = 0, tokens = 0, at = 0, five_hour = 0, week_start = 0;
  bool added = false, done = false;
  std::exception_ptr error;
  std::string slot;  // the stream slot let go of with it, if any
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
