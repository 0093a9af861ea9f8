// The shell's own page commands: windows, web views, events, application information.
#pragma once

#include "shell/channel.h"

namespace vexal::ide::shell {

void register_core_commands(Host& host, Channel& channel);

}  // namespace vexal::ide::shell
