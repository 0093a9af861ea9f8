// The workspace file commands behind the model's read, write and list tools.
// They act on the path exactly as given (a relative path is relative to the
// process's working folder), except that they refuse the program's private
// folders (common/private_state.h), and answer JSON maps with sorted keys:
//   {"content":…,"path":…}
//   {"bytes":…,"path":…,"success":true}
//   {"entries":[{"isDirectory":…,"name":…}],"path":…}
//   {"folders":[{"at":[…],"entries":[…]}],"path":…}   (list_workspace_tree)
// Each may block for as long as the file system needs: run them off the main
// thread. They keep no state, so several may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_result.h"

namespace vexal::common::workspace {

// Files larger than this are refused by read_workspace_file.
inline constexpr std::uint64_t kMaxReadBytes = 64ull << 20;

// Fixed texts behind the command prefixes.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kFileTooLarge = "file is larger than 64 MiB";
inline constexpr std::string_view kOutOfMemory = "out of memory";

CommandResult list_workspace_dir(const std::string& path);

// The folder listings a walk of the project below `root` needs, in one answer,
// so quick open lists a project in one call instead of one per folder. The walk
// goes depth-first, each folder's subfolders (in an order close to the page's
// locale order: case folded, then bytes) before its files, and lists a folder
// only while fewer than `limit` files were counted, as the page's own walk
// does. Entries with a leading "." and the folders named in `skip_folders` are
// neither entered nor counted; a link is never a folder. Each folder listed
// comes with its entries as list_workspace_dir gives them, as
//   {"at":[names from the root],"entries":[…]}   or   {"at":[…],"error":"…"}
// and the answer stops, complete as far as it goes, once it holds `max_entries`
// entries: the page lists whatever else it needs folder by folder.
inline constexpr std::size_t kMaxTreeEntries = 50000;
CommandResult list_workspace_tree(const std::string& root, std::uint64_t limit,
                                  const std::vector<std::string>& skip_folders,
                                  std::size_t max_entries = kMaxTreeEntries);
CommandResult read_workspace_file(const std::string& path);
CommandResult write_workspace_file(const std::string& path, const std::string& content);

}  // namespace vexal::common::workspace
