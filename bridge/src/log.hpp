#pragma once
// The bridge's log file. The host discards the bridge's output, so diagnostics go to
// <state folder>/mcp-bridge.log (0600, rotated at 1 MiB). Never pass a token or a tool
// argument value to it: names and statuses only.
#include <string>
#include <string_view>

namespace vexal::bridge::log {

// Opens the log in the given folder; until then (and if that fails) lines go to stderr.
void open(const std::string& folder);
void line(std::string_view text);

}  // namespace vexal::bridge::log
