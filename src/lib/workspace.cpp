/*
 * Lists, reads and writes files for three commands that share one course: check the path, do the
 * file work, then build a JSON map and send it through answer. The NUL check and
 * private_state_refusal come before any listing, opening or writing, and a new command needs them
 * in the same place. File errors carry a prefix naming the operation and the path.
 */
#include "lib/workspace.h"

#include <filesystem>
#include <new>

#include "common/json_strict.h"
#include "common/utf8.h"
#include "lib/os_error.h"
#include "lib/private_state.h"
#include "platform/secure_files.h"

namespace vexal::workspace {
namespace {

using json::Json;
namespace pf = vexal::platform;

// System calls end a name at its first NUL, so "a\0b" would act on "a" while the other checks had
// looked at the whole string.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A serialisation error is returned without the command's prefix. After write_workspace_file it
// does not undo the write.
CommandResult answer(const Json& value) {
  auto text = json::write_compact(value);
  if (!text) return CommandResult::failure(text.error);
  return CommandResult::success(std::move(*text));
}

}  // namespace

CommandResult list_workspace_dir(const std::string& path) {
  const std::string prefix = "Failed to list directory '" + path + "': ";
  // The same text the system gives for an empty name, answered without a call to list_folder.
  if (path.empty()) return CommandResult::failure(prefix + os_error_text(ENOENT));
  if (has_nul(path)) return CommandResult::failure(prefix + std::string(kNulInPath));
  if (auto why = private_state_refusal(path)) return CommandResult::failure(prefix + *why);
  std::vector<pf::FolderEntry> found;
  if (auto ec = pf::list_folder(path, found, false)) return CommandResult::failure(prefix + os_error_text(ec));
  Json entries = Json::array();
  for (const auto& e : found) {
    Json entry = Json::object();
    // A link is never a folder here, whatever it points to.
    entry["isDirectory"] = e.kind == pf::FileKind::directory;
    // File names on Linux are bytes and need not be UTF-8. The lossy form lets one odd name appear
    // without failing the whole listing, but it does not lead back to that file.
    entry["name"] = text::utf8_lossy(e.name);
    entries.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["entries"] = std::move(entries);
  result["path"] = path;
  return answer(result);
}

CommandResult read_workspace_file(const std::string& path) {
  const std::string prefix = "Failed to read file '" + path + "': ";
  if (has_nul(path)) return CommandResult::failure(prefix + std::string(kNulInPath));
  if (auto why = private_state_refusal(path)) return CommandResult::failure(prefix + *why);
  // The content and its JSON form are in memory together, and either can be large; running out
  // becomes an ordinary failure answer.
  try {
    pf::ReadableFile file;
    if (auto ec = file.open(path, true)) return CommandResult::failure(prefix + os_error_text(ec));
    pf::FileInfo info;
    // Asks the opened file and not the path, so the checks below hold for the file that is read
    // even if the path is replaced meanwhile.
    if (auto ec = file.info(info)) return CommandResult::failure(prefix + os_error_text(ec));
    // Tested before the general kind check so that a folder gets the system's own message.
    if (info.kind == pf::FileKind::directory) return CommandResult::failure(prefix + os_error_text(EISDIR));
    // A FIFO would wait for a writer and a device could fill memory.
    if (info.kind != pf::FileKind::regular) return CommandResult::failure(prefix + std::string(kNotRegularFile));
    // The limit itself is allowed: 67108864 bytes pass, one more is refused.
    if (info.size > kMaxReadBytes) return CommandResult::failure(prefix + std::string(kFileTooLarge));
    std::string content;
    // The file can grow after its size was taken, so the limit is passed again; EFBIG gets the
    // same text as the check above.
    if (auto ec = file.read_all(content, info.size, kMaxReadBytes)) {
      if (ec.value() == EFBIG) return CommandResult::failure(prefix + std::string(kFileTooLarge));
      return CommandResult::failure(prefix + os_error_text(ec));
    }
    // Refused and not repaired: a lossy copy, once written back, would change the file's bytes.
    if (!text::is_valid_utf8(content)) return CommandResult::failure(prefix + std::string(text::kInvalidUtf8));
    Json result = Json::object();
    result["content"] = std::move(content);
    result["path"] = path;
    return answer(result);
  } catch (const std::bad_alloc&) {
    return CommandResult::failure(prefix + std::string(kOutOfMemory));
  }
}

CommandResult write_workspace_file(const std::string& path, const std::string& content) {
  const std::string prefix = "Failed to write file '" + path + "': ";
  if (has_nul(path)) return CommandResult::failure(prefix + std::string(kNulInPath));
  if (auto why = private_state_refusal(path)) return CommandResult::failure(prefix + *why);
  std::filesystem::path p(path);
  // A bare name such as "a.txt" has no parent and needs no folder. Folders made here stay even
  // when the write then fails.
  if (auto parent = p.parent_path(); !parent.empty()) {
    std::error_code ignored;  // the write below reports what matters
    std::filesystem::create_directories(parent, ignored);
  }
  if (auto ec = pf::write_file_replacing(p, content, pf::WriteOptions::user_file()))
    return CommandResult::failure(prefix + os_error_text(ec));
  Json result = Json::object();
  // Counts bytes, not characters: "é" in UTF-8 adds 2.
  result["bytes"] = static_cast<std::uint64_t>(content.size());
  result["path"] = path;
  result["success"] = true;
  return answer(result);
}

}  // namespace vexal::workspace
