// The program's entry: assembles the host, builds the application context on
// its own 8 MiB thread, builds the host and runs the event loop.
#pragma once

#include "lib/app_context.h"

#include <functional>

namespace vexal::ide {

using ContextBuilder = std::function<AppContext(shell::PageFileTable)>;

// Returns the process's exit code; fatal start-up errors end the process with 101.
int run(int argc, char** argv, shell::PageFileTable table, ContextBuilder builder = {});

// Runs `builder` on a new thread with an 8 MiB stack and waits for it. Ends the
// process (101) when the thread cannot be made or the build fails.
AppContext build_context_on_thread(shell::PageFileTable table, const ContextBuilder& builder);

}  // namespace vexal::ide
