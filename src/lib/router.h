// The router of the application's own commands (router.cpp): the page's calls
// that no facility serves, with their arguments read in declared order.
#pragma once

#include "shell/invoke.h"

#include <string>
#include <vector>

namespace vexal::ide {

// Runs the call when the router owns it; true then (it answers the call).
bool app_invoke_handler(shell::InvokeCall& call);
// The commands of the router and the file facility whose arguments are read
// where they run (Channel::defer_arguments).
std::vector<std::string> app_deferred_argument_commands();
// The names the router serves, in byte order.
std::vector<std::string> app_command_names();

}  // namespace vexal::ide
