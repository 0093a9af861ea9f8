// Usage windows of an account: five hours from the first turn, and the calendar week. What an
// account may still use is worked out from its plan and its usage as read, nothing else.
#pragma once
#include <cstdint>

#include "common/result.h"
#include "store.h"
#include "util.h"

namespace vexal::backend {

inline constexpr int64_t kFiveHours = 5 * 3600;
inline constexpr int64_t kWeek = 7 * 86400;

// The "quota" object of the IDE API.
OrderedJson quota_json(const User& u, int64_t now, const UsageWindow& five_hour, const UsageWindow& week);
// rate_limited, with the text of the 429, when a window (as read) is used up.
common::Result<void> within_quota(const User& u, int64_t now, const UsageWindow& five_hour, const UsageWindow& week);

}  // namespace vexal::backend
