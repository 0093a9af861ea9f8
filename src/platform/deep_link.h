// Registration of the program as the current user's handler of URL schemes.
// Linux: a desktop entry under $XDG_DATA_HOME/applications and the default in
// $XDG_CONFIG_HOME/mimeapps.list; other entries there are kept.
#pragma once

#include <string>
#include <vector>

namespace vexal::ide::platform {

// Registers every scheme; stops at the first failure (false, with its text).
bool register_url_schemes(const std::vector<std::string>& schemes, const std::string& identifier,
                          const std::string& display_name, std::string& error);

// The same for a given program file (tests use stand-ins).
bool register_url_schemes_for(const std::string& executable, const std::vector<std::string>& schemes,
                              const std::string& identifier, const std::string& display_name, std::string& error);

// The desktop entry's id for an application identifier ("com.vexal.ide.desktop").
std::string desktop_entry_id(const std::string& identifier);

// The Exec line's quoting of one argument, per the desktop-entry rules.
std::string desktop_exec_quote(const std::string& argument);

}  // namespace vexal::ide::platform
