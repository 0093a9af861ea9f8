// The workspace file commands behind the model's read, write and list tools.
// They act on the path exactly as given (a relative path is relative to the
// process's working folder), except that they refuse the program's private
// folders (lib/private_state.h), and answer JSON maps with sorted keys:
//   {"content":…,"path":…}
//   {"bytes":…,"path":…,"success":true}
//   {"entries":[{"isDirectory":…,"name":…}],"path":…}
// Each may block for as long as the file system needs: run them off the main
// thread. They keep no state, so several may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/command_result.h"

namespace vexal::workspace {

// Files larger than this are refused by read_workspace_file.
inline constexpr std::uint64_t kMaxReadBytes = 64ull << 20;

// Fixed texts behind the command prefixes.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kFileTooLarge = "file is larger than 64 MiB";
inline constexpr std::string_view kOutOfMemory = "out of memory";

CommandResult list_workspace_dir(const std::string& path);
CommandResult read_workspace_file(const std::string& path);
CommandResult write_workspace_file(const std::string& path, const std::string& content);

}  // namespace vexal::workspace
