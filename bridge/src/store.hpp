#pragma once
// Private files of the bridge under the state folder (~/.vexal-ide): 0700 folder, 0600 files,
// whole-file writes through a temporary file, and a corrupt file set aside instead of overwritten.
#include <string>

#include "util.hpp"

namespace vexal::bridge::store {

// Creates the folder (and parents) if needed and makes it 0700. Returns false with a reason.
bool ensure_private_dir(const std::string& dir, std::string& err);

// Temporary file in the same folder, fsync, rename over the old file, fsync the folder.
bool write_file_atomic(const std::string& path, const std::string& content, std::string& err);

enum class LoadResult { Missing, Loaded, SetAside };
// Reads a JSON file. A file that cannot be parsed, or that `valid` refuses, is kept as
// "<path>.unreadable" (platform::keep_unreadable_copy) and removed, so the bridge starts empty.
LoadResult load_json(const std::string& path, Json& out, bool (*valid)(const Json&));

}  // namespace vexal::bridge::store
