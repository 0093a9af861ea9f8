// Whether closing a window must go to its page first. The page turns the
// guard on while it holds work that a close would lose; a close request (its
// own close button, Alt+F4, the window manager) then becomes the page event
// kCloseRequestedEvent, and the page closes for real by turning the guard off
// and closing again. A page that loads anew has asked for nothing yet.
// Main thread only.
#pragma once

#include <set>
#include <string>

namespace vexal::ide::shell {

inline constexpr const char* kCloseRequestedEvent = "window://close-requested";

class CloseGuard {
 public:
  void set(const std::string& window, bool on) {
    if (on)
      guarded_.insert(window);
    else
      guarded_.erase(window);
  }
  bool guarded(const std::string& window) const { return guarded_.contains(window); }

 private:
  std::set<std::string> guarded_;
};

}  // namespace vexal::ide::shell
