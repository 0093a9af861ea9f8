// The IDE session store, native side: "session.json" in the folder
// ".vexal-ide" of the user's profile folder, holding {"token","user"} with
// the token protected at rest (see token_protection.h).
// The commands are quick; the router may run them inline.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/command_result.h"

namespace vexal::ide::ide_session {

inline constexpr std::string_view kHomeNotFound = "home dir not found";
inline constexpr std::string_view kMissingToken = "Missing token";

struct IdeSession {
  std::string token;
  nlohmann::json user;
};

// <profile>/.vexal-ide/session.json, or "home dir not found". Creates nothing.
common::Result<std::filesystem::path> ide_session_path();

// Compact {"token":…,"user":…}: token first, objects inside user sorted by key.
common::Result<std::string> serialize_ide_session(const IdeSession& session);

// The strict reader for the file: an object with "token" (string) and "user"
// (any value), each exactly once, other members skipped; or [token, user].
// Errors are the reader's messages with line and column.
common::Result<IdeSession> parse_ide_session(std::string_view text);

// The expected-value text of the reader's errors.
std::string_view describe_ide_session();

common::CommandResult read_ide_session();
common::CommandResult write_ide_session(const std::string& token, const nlohmann::json& user);
common::CommandResult clear_ide_session();

}  // namespace vexal::ide::ide_session
