// The one logger of the three programs. A line has a level and the program's tag; it goes to
// the program's sink (standard error until the program sets one), and a value the program
// registered as secret (a token, a key, a password) never shows in it, wherever it appears.
//
// Two forms of a line: "[vexal-backend] text" on a terminal, and
// "2026-01-05T10:00:00Z warning [vexal-backend] text" in a log file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vexal::common::log {

enum class Level { debug, info, warning, error };

// "debug", "info", "warning", "error".
std::string_view level_name(Level level);

struct Line {
  Level level;
  std::string_view program;  // "vexal-ide", "vexal-backend" or "vexal-mcp-bridge"
  std::string_view text;     // secrets already masked, one line (line ends become spaces)
};

// Where lines go; called with one line at a time, in order.
using Sink = std::function<void(const Line&)>;

// Set at start, before lines are written.
void set_program(std::string_view tag);
// Lines below `lowest` are dropped; info by default.
void set_level(Level lowest);
// An empty sink writes terminal_text to standard error (the default).
void set_sink(Sink sink);
// From now on the value shows as "[secret]" in every line. Empty values are ignored.
void add_secret(std::string_view value);

void write(Level level, std::string_view text);
inline void debug(std::string_view text) { write(Level::debug, text); }
inline void info(std::string_view text) { write(Level::info, text); }
inline void warning(std::string_view text) { write(Level::warning, text); }
inline void error(std::string_view text) { write(Level::error, text); }

// "[program] text".
std::string terminal_text(const Line& line);
// "<UTC time> <level> [program] text".
std::string file_text(const Line& line);
// The current UTC time as 2026-01-05T10:00:00Z, for the lines of a log file.
std::string utc_timestamp();

}  // namespace vexal::common::log
