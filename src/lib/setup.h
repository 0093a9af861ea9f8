// The program's own start-up work and its answers to the page and to later starts.
#pragma once

#include "shell/host.h"

#include <string>
#include <vector>

namespace vexal {

// Runs once on the main thread after the window "main" exists.
void setup_app(shell::Host& host);

// A later start of the program handed its arguments to this instance.
void on_second_instance(shell::Host& host, const std::vector<std::string>& args, const std::string& cwd);

// The router of the application's own commands; true when it owns the call.
bool app_invoke_handler(shell::InvokeCall& call);

}  // namespace vexal
