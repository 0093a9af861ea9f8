// The user's known folders.
#pragma once

#include <filesystem>
#include <optional>

namespace vexal::common::platform {

// The user's profile folder. Linux: $HOME when set and not empty, else the
// home folder of the passwd entry; none when neither gives one.
std::optional<std::filesystem::path> profile_folder();

// The per-user, roaming application-data folder. Linux: $XDG_DATA_HOME when
// it is an absolute path, else <profile>/.local/share.
std::optional<std::filesystem::path> roaming_data_folder();

// The per-user configuration folder. Linux: $XDG_CONFIG_HOME when absolute,
// else <profile>/.config. Holds the key that protects stored secrets, kept
// apart from the data it protects.
std::optional<std::filesystem::path> user_config_folder();

// The per-user state folder (logs and the like). Linux: $XDG_STATE_HOME when
// absolute, else <profile>/.local/state.
std::optional<std::filesystem::path> user_state_folder();

}  // namespace vexal::common::platform
