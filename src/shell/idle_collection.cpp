/*
 * Turns the chat commands seen by the host into requests for script garbage collection at quiet
 * moments. IdleCollection keeps the due times and IdleCollector acts on them, with each command or
 * timer leading to check(), which collects if due and arms the next timer.
 */
#include "shell/idle_collection.h"

#include "platform/ui.h"

#include <algorithm>

namespace vexal::ide::shell {

void IdleCollection::saw(std::string_view session, std::optional<bool> streaming, Clock::time_point now) {
  if (streaming) {
    chain_running_ = *streaming;
    last_save_ = now;
    saved_since_collection_ = true;
  }
  // An empty name leaves session_ alone, so conversation A, the list, then A again is no switch.
  if (session.empty()) return;
  // Each switch starts the wait again: a quick run of them is one collection.
  if (!session_.empty() && session != session_) leave_due_ = now + timing_.after_leave;
  if (session != session_) session_ = std::string(session);
}

bool IdleCollection::streaming(Clock::time_point now) const {
  return chain_running_ && last_save_ && now - *last_save_ < timing_.stream_lost;
}

bool IdleCollection::take(Clock::time_point now) {
  if (streaming(now)) return false;
  const bool left = leave_due_ && now >= *leave_due_;
  const bool idle = saved_since_collection_ && last_save_ && now >= *last_save_ + timing_.after_idle;
  if (!left && !idle) return false;
  // Both reasons are cleared together, so a switch and an idle page share one collection.
  leave_due_.reset();
  saved_since_collection_ = false;
  chain_running_ = false;
  return true;
}

// With the default timing, a chain's save at 0 s is due at 10 s, but the running chain moves that
// to 20 s.
std::optional<IdleCollection::Clock::time_point> IdleCollection::next() const {
  std::optional<Clock::time_point> at = leave_due_;
  if (saved_since_collection_ && last_save_) {
    const auto idle = *last_save_ + timing_.after_idle;
    at = at ? std::min(*at, idle) : idle;
  }
  // While a chain runs, only its last save (a command) or its silence ends the wait.
  if (at && chain_running_ && last_save_) at = std::max(*at, *last_save_ + timing_.stream_lost);
  return at;
}

IdleCollector::IdleCollector(platform::Ui& ui, IdleCollection::Timing timing, Now now)
    : ui_(ui), policy_(timing), now_(std::move(now)) {}

void IdleCollector::saw(std::string session, std::optional<bool> streaming) {
  policy_.saw(session, streaming, now_());
  check();
}

void IdleCollector::check() {
  const auto now = now_();
  if (policy_.take(now)) ui_.collect_script_garbage();
  const auto at = policy_.next();
  // An earlier timer is enough, since its check() arms a new one if the due time has moved.
  if (!at || (armed_ && *armed_ <= *at)) return;
  armed_ = at;
  // Rounded up, as a timer firing a fraction early would find nothing due.
  const auto wait = std::max(IdleCollection::Ms(0), std::chrono::ceil<IdleCollection::Ms>(*at - now));
  ui_.post_after(wait, [this, at = *at] {
    if (armed_ == at) armed_.reset();
    check();
  });
}

}  // namespace vexal::ide::shell
