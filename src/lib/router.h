// The router of the application's own commands (router.cpp): the page's calls
// that no facility serves, with their arguments read in declared order.
#pragma once

#include "shell/invoke.h"

#include <string>
#include <vector>

namespace vexal::ide {

// Where a command's arguments are read: on the window's thread before the
// command runs (a refusal of their JSON answers there), or where its body runs,
// off the window's thread (Channel::defer_arguments).
enum class ArgumentsRead { on_main_thread, where_it_runs };

struct AppCommand {
  std::string name;
  ArgumentsRead arguments;
};

// Runs the call when the router owns it; true then (it answers the call).
bool app_invoke_handler(shell::InvokeCall& call);
// The router's table: each command and where its arguments are read, in byte order.
std::vector<AppCommand> app_commands();
// The commands of the table whose arguments are read where they run.
std::vector<std::string> app_deferred_argument_commands();
// The names the router serves, in byte order.
std::vector<std::string> app_command_names();

}  // namespace vexal::ide
