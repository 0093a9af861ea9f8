// What the chat-history store (chat_history.cpp) and its session list
// (chat_session_list.cpp) share inside the library.
#pragma once

#include <filesystem>

#include "common/secure_files.h"

namespace vexal::ide::chat_history::detail {

// Every save replaces a file with a new one, so a saved file differs from the
// one before it in one of these at least.
inline bool same_version(const common::platform::FileInfo& a, const common::platform::FileInfo& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns && a.file_id == b.file_id &&
         a.device == b.device;
}

// The list reads the file again, however alike its next version looks.
void forget_read(const std::filesystem::path& file);

}  // namespace vexal::ide::chat_history::detail
