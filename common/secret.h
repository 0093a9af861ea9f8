// Comparing secrets (tokens, keys): in constant time for equal lengths, so the time taken
// says nothing about how much of a guess was right. An empty secret never matches.
#pragma once

#include <string_view>

namespace vexal::common {

bool secret_equals(std::string_view a, std::string_view b);

}  // namespace vexal::common