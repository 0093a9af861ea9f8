// When the host asks the web engine to collect the pages' script garbage.
// The engine's young collections move the short-lived objects of a chat into
// its old space, and its own full collection can wait for minutes while the
// web process grows by hundreds of MB. The host sees the moments when a full
// collection costs the user nothing in the chat-history commands it serves:
// - the page left a conversation (a command names another session than the
//   one before): a collection some seconds later, one for a quick run of
//   switches;
// - the page went idle: no save for some seconds after the last one;
// and never while an answer streams (the page marks the saves it makes while
// a chain runs): a collection due then waits for the chain's last save. A
// chain whose last save never comes (the page went away) counts as ended
// once no save came for `stream_lost`.
// The policy alone, on the caller's clock; IdleCollector drives it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexal::ide::platform {
class Ui;
}

namespace vexal::ide::shell {

class IdleCollection {
 public:
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;

  struct Timing {
    Ms after_leave{3000};   // from the last switch to the collection
    Ms after_idle{10000};   // from the last save to the collection
    Ms stream_lost{20000};  // a chain silent this long has ended
  };

  IdleCollection() = default;
  explicit IdleCollection(Timing timing) : timing_(timing) {}

  // A chat-history command naming `session` (empty: none, as the list);
  // `streaming` for a save: whether the page made it while a chain ran.
  void saw(std::string_view session, std::optional<bool> streaming, Clock::time_point now);
  // True when a collection is due now; it then counts as done.
  bool take(Clock::time_point now);
  // When take() may next answer true, if ever without a further command.
  std::optional<Clock::time_point> next() const;

 private:
  bool streaming(Clock::time_point now) const;

  Timing timing_;
  std::string session_;
  bool chain_running_ = false;
  std::optional<Clock::time_point> last_save_;
  std::optional<Clock::time_point> leave_due_;  // a switch asks for a collection from then on
  bool saved_since_collection_ = false;
};

// Drives the policy on the window's thread: asks the web engine for the
// collection when it is due, with the platform's timer in between.
class IdleCollector {
 public:
  using Now = std::function<IdleCollection::Clock::time_point()>;
  explicit IdleCollector(platform::Ui& ui, IdleCollection::Timing timing = {}, Now now = IdleCollection::Clock::now);
  // Main thread only.
  void saw(std::string session, std::optional<bool> streaming);

 private:
  void check();

  platform::Ui& ui_;
  IdleCollection policy_;
  Now now_;
  std::optional<IdleCollection::Clock::time_point> armed_;  // when the timer set last fires
};

}  // namespace vexal::ide::shell
