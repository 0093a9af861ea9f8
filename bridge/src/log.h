#pragma once
// The bridge's log file. The host discards the bridge's output, so its lines (common/log.h)
// go to <state folder>/mcp-bridge.log (0600, rotated at 1 MiB) once it is open. Never pass a
// tool argument value to the log: names and statuses only; the bridge token is registered
// as a secret and never shows.
#include <string>

#include "common/log.h"

namespace vexal::bridge {

// Opens the log in the given folder and sends the program's lines there; until then (and if
// that fails) they go to standard error.
void open_log_file(const std::string& folder);

}  // namespace vexal::bridge
