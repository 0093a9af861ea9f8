// The program's private state: the folders that hold its secrets and its own settings (the
// signed-in session and the key that protects it, the bridge token, the web view's storage
// with the page's settings, the bridge's servers). The assistant's file tools refuse paths
// inside them, so that a hostile file or answer cannot make the agent read the token and
// drive the bridge, or plant a server in it. A shell command still reaches them: commands
// run as the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::common::workspace {

// Where a path leads: made absolute against `cwd`, "." and ".." applied, and every symbolic
// link on the way followed as the system would (a dangling one too: a write goes through
// it). What does not exist is taken as written.
std::string resolve_path(std::string_view path, std::string_view cwd);

// Whether the resolved `path` is `folder` itself or lies below it.
bool path_within(std::string_view path, std::string_view folder);

// This user's private folders, resolved: ~/.vexal-ide, <data>/vexal-ide, <config>/vexal-ide,
// and the bridge's state folder when VEXAL_BRIDGE_HOME names another. Read from the
// environment at each call, which the host and the bridge share.
std::vector<std::string> private_state_folders();

// Why `path` is refused, or nothing when it lies outside every one of `folders`.
std::optional<std::string> private_state_refusal(std::string_view path, const std::vector<std::string>& folders);

// The same against this user's folders and the process's working folder.
std::optional<std::string> private_state_refusal(std::string_view path);

}  // namespace vexal::common::workspace
