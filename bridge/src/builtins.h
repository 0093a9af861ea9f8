#pragma once
// The page's built-in tools as the bridge serves them: the shared descriptor list, and the
// read, write and list families answered with the same records and texts as the host's
// native commands. Shell commands are never run here: the page runs them natively, and a
// fallback through the bridge must not run a command a second time.
#include <optional>
#include <string>

#include "server_manager.h"
#include "util.h"

namespace vexal::bridge {

// The five descriptors, parsed from the embedded copy of ui/lib/builtin-tools.json.
const Json& builtin_tools();

enum class Family { None, Write, Read, List, Exec };
// The page's family test: exact lower-cased names, or the "__" suffixes.
Family tool_family(const std::string& name);

// Answers a call of one of the families; empty for Family::None.
std::optional<Answer> call_builtin(Family family, const Json& args);

}  // namespace vexal::bridge
