// The system's random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vexal::platform {

// Fills `out` completely; on failure returns false and says why in `error`.
bool fill_random(std::span<std::uint8_t> out, std::string& error);

}  // namespace vexal::platform
