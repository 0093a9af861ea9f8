// Usage windows of an account: five hours from the first turn, and the calendar week.
#include "quota.h"

#include <algorithm>
#include <optional>

#include "config.h"

namespace vexal::backend {

namespace {

// Gives the two largest units and drops the rest: 90061 seconds is "1d 1h", 59 seconds is "0h 0m".
std::string duration_text(int64_t s) {
  if (s < 0) s = 0;
  int64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60;
  if (d > 0) return std::to_string(d) + "d " + std::to_string(h) + "h";
  return std::to_string(h) + "h " + std::to_string(m) + "m";
}

// A stored window as it stands at `now`: one that has run out shows nothing used. No limit means
// unlimited.
struct WindowView {
  int64_t used, resets_at;
  std::optional<int64_t> limit;
};

WindowView five_hour_view(const User& u, int64_t now, const UsageWindow& w) {
  // The end is exclusive: a window opened at 1000 still counts at 18999, but at 19000 the view
  // shows 0 used and a reset at 37000, as if a new one opened now. The stored row is not changed.
  if (w.open && w.window_start + kFiveHours > now)
    return {w.used, w.window_start + kFiveHours, plan_config(u.plan).five_hour};
  return {0, now + kFiveHours, plan_config(u.plan).five_hour};
}

WindowView weekly_view(const User& u, int64_t now, const UsageWindow& w) {
  int64_t ws = week_start_monday_utc(now);
  // A row from another week reads as 0 used without being rewritten. The match is exact, so the
  // stored start must equal what week_start_monday_utc gives.
  return {w.open && w.window_start == ws ? w.used : 0, ws + kWeek, plan_config(u.plan).weekly};
}

OrderedJson window_json(const WindowView& w, int64_t now) {
  OrderedJson j;
  j["used"] = w.used;
  j["limit"] = w.limit ? OrderedJson(*w.limit) : OrderedJson(nullptr);
  // Usage can pass the limit, so this stops at zero: 130 used of 100 leaves 0, while "used" still
  // says 130.
  j["remaining"] = w.limit ? OrderedJson(std::max<int64_t>(0, *w.limit - w.used)) : OrderedJson(nullptr);
  j["unlimited"] = !w.limit.has_value();
  j["resetsAt"] = iso8601(w.resets_at);
  j["resetsInSeconds"] = std::max<int64_t>(0, w.resets_at - now);
  return j;
}

}  // namespace

OrderedJson quota_json(const User& u, int64_t now, const UsageWindow& five_hour, const UsageWindow& week) {
  PlanConfig pc = plan_config(u.plan);
  OrderedJson q;
  q["plan"] = u.plan;
  q["planLabel"] = pc.label;
  q["isAdmin"] = pc.admin;
  q["fiveHour"] = window_json(five_hour_view(u, now, five_hour), now);
  q["weekly"] = window_json(weekly_view(u, now, week), now);
  return q;
}

common::Result<void> within_quota(const User& u, int64_t now, const UsageWindow& five_hour, const UsageWindow& week) {
  auto f = five_hour_view(u, now, five_hour);
  auto w = weekly_view(u, now, week);
  // Reaching the limit exactly already refuses. When both windows are used up, only this one is
  // reported.
  if (f.limit && f.used >= *f.limit)
    return common::Result<void>::fail("5-hour usage limit reached. Resets in " + duration_text(f.resets_at - now) + ".",
                                      common::ErrorKind::rate_limited);
  if (w.limit && w.used >= *w.limit)
    return common::Result<void>::fail("Weekly usage limit reached. Resets in " + duration_text(w.resets_at - now) + ".",
                                      common::ErrorKind::rate_limited);
  return common::Result<void>::ok();
}

}  // namespace vexal::backend
