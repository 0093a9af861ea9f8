// The program's own small log, <state folder>/vexal-ide/vexal-ide.log. It takes
// the messages of the libraries the program runs on (GLib, GTK, dconf,
// WebKit), which would otherwise fill the terminal, and a copy of the
// program's own lines (common/log.h): once open, it is the logger's sink. It never holds a token, a password or the
// content of a file. A log past 1 MiB when the program starts becomes
// vexal-ide.log.1 and a new one begins.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vexal::ide::shell {

// Opens the log, takes over the libraries' messages and becomes the sink of
// the program's lines (standard error and the log); once, before the display
// is opened. `start_line` goes to the log only. Returns the log's path, or
// nothing when it cannot be opened (lines then go to standard error alone).
std::optional<std::filesystem::path> open_program_log(std::string_view start_line);

}  // namespace vexal::ide::shell
