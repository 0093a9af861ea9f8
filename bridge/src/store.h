#pragma once
// Private files of the bridge under the state folder (~/.vexal-ide): 0700 folder, 0600 files,
// whole-file writes through a temporary file, and a corrupt file set aside instead of overwritten.
#include <string>

#include "util.h"

namespace vexal::bridge::store {

// Creates the folder (and parents) if needed and makes it 0700. A folder that may not be used
// (a link to another user's, one everyone may write, a file in the way) fails as
// common::ErrorKind::refused; a folder that cannot be made, as io.
common::Result<void> ensure_private_dir(const std::string& dir);

// Temporary file in the same folder, fsync, rename over the old file, fsync the folder.
common::Result<void> write_file_atomic(const std::string& path, const std::string& content);

enum class LoadResult { Missing, Loaded, SetAside };
// Reads a JSON file. A file that cannot be parsed, or that `valid` refuses, is kept as
// "<path>.unreadable" (common::platform::keep_unreadable_copy) and removed, so the bridge starts empty.
LoadResult load_json(const std::string& path, Json& out, bool (*valid)(const Json&));

}  // namespace vexal::bridge::store
