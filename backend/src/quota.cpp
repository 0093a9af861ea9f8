// Usage windows of an account: five hours from the first turn, and the calendar week.
#include "server_impl.hpp"

#include <algorithm>

namespace vexal::backend {

namespace {

std::string duration_text(int64_t s) {
  if (s < 0) s = 0;
  int64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60;
  if (d > 0) return std::to_string(d) + "d " + std::to_string(h) + "h";
  return std::to_string(h) + "h " + std::to_string(m) + "m";
}

}  // namespace

Server::Impl::WindowView Server::Impl::five_hour(const User& u, int64_t now, const UsageWindow& w) {
  if (w.open && w.window_start + kFiveHours > now)
    return {w.used, w.window_start + kFiveHours, plan_config(u.plan).five_hour};
  return {0, now + kFiveHours, plan_config(u.plan).five_hour};
}

Server::Impl::WindowView Server::Impl::weekly(const User& u, int64_t now, const UsageWindow& w) {
  int64_t ws = week_start_monday_utc(now);
  return {w.open && w.window_start == ws ? w.used : 0, ws + kWeek, plan_config(u.plan).weekly};
}

OrderedJson Server::Impl::window_json(const WindowView& w, int64_t now) {
  OrderedJson j;
  j["used"] = w.used;
  j["limit"] = w.limit ? OrderedJson(*w.limit) : OrderedJson(nullptr);
  j["remaining"] = w.limit ? OrderedJson(std::max<int64_t>(0, *w.limit - w.used)) : OrderedJson(nullptr);
  j["unlimited"] = !w.limit.has_value();
  j["resetsAt"] = iso8601(w.resets_at);
  j["resetsInSeconds"] = std::max<int64_t>(0, w.resets_at - now);
  return j;
}

OrderedJson Server::Impl::quota_json(const User& u) {
  int64_t now = clock.now();
  PlanConfig pc = plan_config(u.plan);
  OrderedJson q;
  q["plan"] = u.plan;
  q["planLabel"] = pc.label;
  q["isAdmin"] = pc.admin;
  q["fiveHour"] = window_json(five_hour(u, now, store->usage(u.id, "5h")), now);
  q["weekly"] = window_json(weekly(u, now, store->usage(u.id, "week")), now);
  return q;
}

bool Server::Impl::within_quota(const User& u, int64_t now, const UsageWindow& five, const UsageWindow& week,
                                Response& res) {
  auto f = five_hour(u, now, five);
  auto w = weekly(u, now, week);
  if (f.limit && f.used >= *f.limit) {
    ide_error(res, 429, "5-hour usage limit reached. Resets in " + duration_text(f.resets_at - now) + ".");
    return false;
  }
  if (w.limit && w.used >= *w.limit) {
    ide_error(res, 429, "Weekly usage limit reached. Resets in " + duration_text(w.resets_at - now) + ".");
    return false;
  }
  return true;
}

}  // namespace vexal::backend
