// Server-sent events as the page reads them: LF only, one data line of compact JSON per event.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace vexal::backend {

std::string sse_event(std::string_view type, const Json& data);
std::string sse_content(std::string_view text);
std::string sse_reasoning(std::string_view text);
std::string sse_done();
std::string sse_error(std::string_view message);
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

// Cuts text into pieces of 1 to 16 code points, in a fixed repeating sequence of sizes.
std::vector<std::string> cut_into_pieces(std::string_view text);

}  // namespace vexal::backend
