// The program's own small log, <state folder>/vexal-ide/vexal-ide.log. It takes
// the messages of the libraries the program runs on (GLib, GTK, dconf,
// WebKit), which would otherwise fill the terminal, and a copy of the
// program's own diagnostic lines. It never holds a token, a password or the
// content of a file. A log past 1 MiB when the program starts becomes
// vexal-ide.log.1 and a new one begins.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vexal::shell {

// Opens the log and takes over the libraries' messages; once, before the
// display is opened. Returns the log's path, or nothing when it cannot be
// opened (the messages then go to standard error as before).
std::optional<std::filesystem::path> open_program_log(std::string_view start_line);

// One diagnostic line of the program ("[vexal-ide] ..."): standard error and the log.
void diagnostic(std::string_view line);

}  // namespace vexal::shell
