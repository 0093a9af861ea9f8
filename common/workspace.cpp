/*
 * Lists one folder, walks a folder tree, and reads or writes one file, each answering with compact
 * JSON or a failure text. Each command builds its error prefix first and refuses a path with a NUL
 * byte or one that private_state_refusal objects to, before it lists, opens or creates anything.
 * Names pass through utf8_lossy for the answer, while the walk keeps the raw names to build its
 * paths. The commands share no state; the tree walk keeps its own stack, counters and JSON in
 * local variables.
 */
#include "common/workspace.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <set>

#include "common/json_strict.h"
#include "common/os_error.h"
#include "common/private_state.h"
#include "common/secure_files.h"
#include "common/utf8.h"

namespace vexal::common::workspace {
namespace {

using json::Json;
namespace pf = vexal::common::platform;

// A std::string can hold a NUL byte, but a C path call stops at it, so the path checked would not
// be the path used.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Turning the value into text can fail too; that failure carries the writer's own error without
// the command's prefix.
CommandResult answer(const Json& value) {
  auto text = json::write_compact(value);
  if (!text) return CommandResult::failure(text.error);
  return CommandResult::success(std::move(*text));
}

}  // namespace

CommandResult list_workspace_dir(const std::string& path) {
  const std::string prefix = "Failed to list directory '" + path + "': ";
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
    // JSON text is Unicode, so bytes that are not UTF-8 become U+FFFD. Such a name in the answer
    // no longer equals the one on disk.
    entry["name"] = text::utf8_lossy(e.name);
    entries.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["entries"] = std::move(entries);
  result["path"] = path;
  return answer(result);
}

namespace {

// Folders before files, then an order close to the page's locale order (case
// folded, then bytes), so the walk lists what the page's walk will want first.
bool walk_order(const pf::FolderEntry& a, const pf::FolderEntry& b) {
  bool da = a.kind == pf::FileKind::directory, db = b.kind == pf::FileKind::directory;
  if (da != db) return da;
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  auto less = [&](unsigned char x, unsigned char y) { return fold(x) < fold(y); };
  // Only ASCII letters are folded, so "a" comes before "B". Names equal after folding, such as "A"
  // and "a", are settled by their bytes, which gives different names a fixed order whatever order
  // the folder was read in.
  if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), less)) return true;
  if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(), less)) return false;
  return a.name < b.name;
}

bool hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

}  // namespace

// visit() lists one folder and pushes a frame for it; the loop below steps through the top frame
// and calls visit() for each subfolder it may enter. The stack is a vector, so deep trees do not
// use up the call stack. With limit 2 and a root holding folders a and b, two plain files in a
// bring the count to 2, so b is not listed.
CommandResult list_workspace_tree(const std::string& root, std::uint64_t limit,
                                  const std::vector<std::string>& skip_folders, std::size_t max_entries) {
  const std::string prefix = "Failed to list directory '" + root + "': ";
  if (root.empty()) return CommandResult::failure(prefix + os_error_text(ENOENT));
  if (has_nul(root)) return CommandResult::failure(prefix + std::string(kNulInPath));
  if (auto why = private_state_refusal(root)) return CommandResult::failure(prefix + *why);
  try {
    const std::set<std::string, std::less<>> skip(skip_folders.begin(), skip_folders.end());
    // The private folders that lie below the root: a subfolder's place is the
    // root's resolved place and its names, since the walk never enters a link.
    std::error_code cwd_error;
    // With the error code argument a failed lookup of the working folder does not throw.
    const std::string resolved_root = resolve_path(root, std::filesystem::current_path(cwd_error).string());
    std::vector<std::string> private_below;
    for (auto& f : private_state_folders())
      if (path_within(f, resolved_root)) private_below.push_back(std::move(f));

    // The page's walk, done here: a folder is listed only while fewer than
    // `limit` files were counted, and its files count once its subfolders
    // (which sort first) are walked.
    struct Frame {
      std::vector<std::string> at;  // raw names from the root
      std::vector<pf::FolderEntry> entries;
      std::size_t next = 0;
    };
    std::vector<Frame> frames;
    Json folders = Json::array();
    std::uint64_t files = 0;
    std::size_t entries_sent = 0;
    // Returns a text only when the root itself fails. A folder passed over because of a limit and
    // a subfolder with an error both give nullopt, so the walk goes on.
    auto visit = [&](std::vector<std::string> names) -> std::optional<std::string> {
      // The limits are tested before a folder is listed and never cut a listing short: with 49990
      // entries sent and a maximum of 50000, a folder of 300 still goes in whole. A limit of 0
      // gives an empty "folders" list.
      if (files >= limit || entries_sent >= max_entries) return std::nullopt;
      // Two spellings of the same folder: path continues the root as given and is used for listing
      // and messages, place continues the resolved root and is compared with the private folders.
      std::string path = root, place = resolved_root;
      Json at = Json::array();
      for (const auto& name : names) {
        if (path.back() != '/') path += '/';
        path += name;
        place += (place == "/" ? "" : "/") + name;
        at.push_back(text::utf8_lossy(name));
      }
      Json listed = Json::object();
      listed["at"] = std::move(at);
      std::vector<pf::FolderEntry> found;
      std::optional<std::string> error;
      for (const auto& f : private_below)
        if (!error && path_within(place, f)) error = private_state_refusal(place, {f});
      if (!error)
        if (auto ec = pf::list_folder(path, found, false)) error = os_error_text(ec);
      if (error && names.empty()) return error;  // the root: the command fails
      // The error goes into the answer in place of the entries, and no frame is pushed, so nothing
      // below this folder is walked.
      if (error) {
        listed["error"] = "Failed to list directory '" + path + "': " + *error;
        folders.push_back(std::move(listed));
        return std::nullopt;
      }
      std::sort(found.begin(), found.end(), walk_order);
      Json entries = Json::array();
      for (const auto& e : found) {
        Json entry = Json::object();
        entry["isDirectory"] = e.kind == pf::FileKind::directory;
        entry["name"] = text::utf8_lossy(e.name);
        entries.push_back(std::move(entry));
      }
      // Hidden entries and skipped folders count here because they are sent, though the loop below
      // neither enters them nor counts them as files. The size is taken before found is moved into
      // the frame.
      entries_sent += found.size();
      listed["entries"] = std::move(entries);
      folders.push_back(std::move(listed));
      frames.push_back(Frame{std::move(names), std::move(found)});
      return std::nullopt;
    };
    if (auto error = visit({})) return CommandResult::failure(prefix + *error);
    while (!frames.empty()) {
      Frame& top = frames.back();
      // A finished frame is dropped, and its parent goes on from its own next.
      if (top.next == top.entries.size()) {
        frames.pop_back();
        continue;
      }
      const pf::FolderEntry& e = top.entries[top.next++];
      if (hidden(e.name)) continue;
      // Whatever is not a folder counts as a file, links included. Folders sort first, so the
      // files of a folder are counted after its subfolders are walked.
      if (e.kind != pf::FileKind::directory) {
        ++files;
      } else if (!skip.count(e.name)) {
        std::vector<std::string> names = top.at;  // `top` may move once visit() adds a frame
        names.push_back(e.name);
        (void)visit(std::move(names));
      }
    }
    Json result = Json::object();
    result["folders"] = std::move(folders);
    result["path"] = root;
    return answer(result);
  } catch (const std::bad_alloc&) {
    return CommandResult::failure(prefix + std::string(kOutOfMemory));
  }
}

CommandResult read_workspace_file(const std::string& path) {
  const std::string prefix = "Failed to read file '" + path + "': ";
  if (has_nul(path)) return CommandResult::failure(prefix + std::string(kNulInPath));
  if (auto why = private_state_refusal(path)) return CommandResult::failure(prefix + *why);
  try {
    pf::ReadableFile file;
    if (auto ec = file.open(path, true)) return CommandResult::failure(prefix + os_error_text(ec));
    // The kind and size are asked of the open file, not of the path, so they describe what is read
    // even if the path is replaced meanwhile.
    pf::FileInfo info;
    if (auto ec = file.info(info)) return CommandResult::failure(prefix + os_error_text(ec));
    if (info.kind == pf::FileKind::directory) return CommandResult::failure(prefix + os_error_text(EISDIR));
    // A FIFO would wait for a writer and a device could fill memory.
    if (info.kind != pf::FileKind::regular) return CommandResult::failure(prefix + std::string(kNotRegularFile));
    // Exactly 64 MiB is still accepted.
    if (info.size > kMaxReadBytes) return CommandResult::failure(prefix + std::string(kFileTooLarge));
    std::string content;
    // The file may grow after its size was taken, so the read gets the limit as well, and EFBIG
    // from it is given the same text as the check above.
    if (auto ec = file.read_all(content, info.size, kMaxReadBytes)) {
      if (ec.value() == EFBIG) return CommandResult::failure(prefix + std::string(kFileTooLarge));
      return CommandResult::failure(prefix + os_error_text(ec));
    }
    // Bad bytes are refused here and not replaced as in names, since content saved back after a
    // replacement would change the file.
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
  // This must come before the parent folders are created, or a refused path could still leave new
  // folders behind.
  if (auto why = private_state_refusal(path)) return CommandResult::failure(prefix + *why);
  std::filesystem::path p(path);
  // A bare name such as notes.txt has an empty parent and needs no folder.
  if (auto parent = p.parent_path(); !parent.empty()) {
    std::error_code ignored;  // the write below reports what matters
    std::filesystem::create_directories(parent, ignored);
  }
  if (auto ec = pf::write_file_replacing(p, content, pf::WriteOptions::user_file()))
    return CommandResult::failure(prefix + os_error_text(ec));
  Json result = Json::object();
  // Counts bytes, not characters: a content of "é" in UTF-8 gives 2.
  result["bytes"] = static_cast<std::uint64_t>(content.size());
  result["path"] = path;
  result["success"] = true;
  return answer(result);
}

}  // namespace vexal::common::workspace
