#include "lib/chat_history.h"
#include "lib/chat_history_detail.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "common/json_canonical.h"
#include "common/json_strict.h"
#include "common/known_folders.h"
#include "common/os_error.h"
#include "common/secure_files.h"
#include "common/utf8.h"

namespace vexal::ide::chat_history {
namespace {

using common::json::Json;
using detail::same_version;
namespace fs = std::filesystem;
namespace pf = vexal::common::platform;

common::Result<fs::path> path_with(std::string_view session_id, std::string_view extension) {
  auto dir = chat_history_dir();
  if (!dir) return dir;
  return common::Result<fs::path>::ok(*dir / (sanitize_session_id(session_id) + std::string(extension)));
}

void forget_list(const fs::path& file);

// Creates the folder (private) and replaces the file whole, so a failed or
// interrupted save leaves the previous file as it was.
common::CommandResult store(const fs::path& file, std::string_view bytes) {
  // The list reads a file again after any save of ours, however alike the
  // new file's size and times are.
  detail::forget_read(file);
  forget_list(file);
  if (auto ec = pf::create_folders(file.parent_path(), 0700))
    return common::CommandResult::failure(common::os_error_text(ec));
  pf::WriteOptions options;
  options.in_place_fallback = true;
  if (auto ec = pf::write_file_replacing(file, bytes, options))
    return common::CommandResult::failure(common::os_error_text(ec));
  return common::CommandResult::null_value();
}

}  // namespace

common::Result<fs::path> chat_history_dir() {
  auto data = pf::roaming_data_folder();
  if (!data) return common::Result<fs::path>::fail(std::string(kAppDataNotFound));
  if (auto folder = pf::own_folder(*data / "vexal-ide"); !folder) return common::Result<fs::path>::fail(folder.error);
  return common::Result<fs::path>::ok(*data / "vexal-ide" / "chat-history");
}

std::string filter_id_chars(std::string_view id) {
  std::string out;
  for (char c : id) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string sanitize_session_id(std::string_view session_id) {
  std::string stem = filter_id_chars(session_id);
  return stem.empty() ? "default" : stem;
}

common::Result<fs::path> chat_messages_path(std::string_view id) { return path_with(id, ".json"); }
common::Result<fs::path> chat_title_path(std::string_view id) { return path_with(id, ".title"); }
common::Result<fs::path> chat_project_path(std::string_view id) { return path_with(id, ".project"); }

namespace {

// What this program last wrote or read of each message file: the file's
// version then and where each element of its list ends in it, so that a save
// keeping the first elements takes their bytes from the file.
struct StoredList {
  pf::FileInfo info;
  std::vector<std::size_t> ends;
};

struct StoredLists {
  std::mutex mutex;
  std::unordered_map<std::string, StoredList> entries;
};

StoredLists& stored_lists() {
  static auto* lists = new StoredLists();  // lives until the process ends
  return *lists;
}

void forget_list(const fs::path& file) {
  StoredLists& lists = stored_lists();
  std::lock_guard lock(lists.mutex);
  lists.entries.erase(file.string());
}

// Records the list the file holds now, once `before` (its version when it was
// read or written) is still its version.
void remember_list(const fs::path& file, const pf::FileInfo& before, std::vector<std::size_t> ends) {
  pf::FileInfo now;
  if (pf::file_info_nofollow(file, now) || !same_version(now, before)) return;
  StoredLists& lists = stored_lists();
  std::lock_guard lock(lists.mutex);
  lists.entries[file.string()] = {now, std::move(ends)};
}

std::optional<StoredList> recorded_list(const fs::path& file) {
  StoredLists& lists = stored_lists();
  std::lock_guard lock(lists.mutex);
  auto it = lists.entries.find(file.string());
  if (it == lists.entries.end()) return std::nullopt;
  return it->second;
}

// Stores a list in the stored form and records where its elements end.
common::CommandResult store_list(const fs::path& file, std::string_view canonical, std::vector<std::size_t> ends) {
  auto result = store(file, canonical);
  pf::FileInfo info;
  if (result.ok && !pf::file_info_nofollow(file, info) && info.size == canonical.size())
    remember_list(file, info, std::move(ends));
  return result;
}

// The stored list's first `keep` elements as the file holds them, then the
// elements of `tail` (in the stored form, with where they end).
common::CommandResult keep_and_store(const fs::path& file, std::size_t keep, std::string_view tail,
                                     const std::vector<std::size_t>& tail_ends) {
  auto refused = [] { return common::CommandResult::failure(std::string(kKeptListRefused)); };
  auto list = recorded_list(file);
  if (!list || keep > list->ends.size()) return refused();
  std::string text;
  pf::FileInfo after;
  if (pf::read_private_file(file, text) || pf::file_info_nofollow(file, after) || !same_version(after, list->info) ||
      text.size() != list->info.size)
    return refused();
  text.resize(keep ? list->ends[keep - 1] : 1);  // "[e1,…,ek" or "["
  std::vector<std::size_t> ends(list->ends.begin(), list->ends.begin() + static_cast<std::ptrdiff_t>(keep));
  if (keep && !tail_ends.empty()) text += ',';
  const std::size_t base = text.size() - 1;  // the tail's own "[" stands at base
  text.append(tail.substr(1, tail.size() - 2));
  text += ']';
  for (std::size_t end : tail_ends) ends.push_back(base + end);
  return store_list(file, text, std::move(ends));
}

// A list in the stored form (with where its elements end), whole or after the kept elements.
common::CommandResult store_messages(const fs::path& file, std::string_view canonical, std::vector<std::size_t> ends,
                                     std::optional<std::size_t> keep) {
  if (keep) return keep_and_store(file, *keep, canonical, ends);
  return store_list(file, canonical, std::move(ends));
}

// Where the elements of a list in the stored form end.
std::vector<std::size_t> element_ends(std::string_view canonical) {
  std::vector<std::size_t> ends;
  common::json::canonical_compact_list(canonical, ends);
  return ends;
}

}  // namespace

common::CommandResult write_chat_history(const std::string& session_id, const Json& messages,
                                         std::optional<std::size_t> keep) {
  auto file = chat_messages_path(session_id);
  if (!file) return common::CommandResult::failure(file.error);
  if (!messages.is_array())
    return common::CommandResult::failure("invalid type: " + common::json::describe_value(messages) +
                                          ", expected a sequence");
  // Never write what the reader would refuse.
  if (common::json::nesting_depth(messages) > common::json::kMaxDepth)
    return common::CommandResult::failure(std::string(common::json::kRecursionLimit));
  auto text = common::json::write_compact(messages);
  if (!text) return common::CommandResult::failure(text.error);
  return store_messages(*file, *text, element_ends(*text), keep);
}

std::optional<common::CommandResult> write_chat_history_call(std::string_view args_text, SaveSeen* seen) {
  auto members = common::json::canonical_members(args_text);
  if (!members) return std::nullopt;
  // Of equal keys the last counts, as for the reader.
  const std::string *id_text = nullptr, *messages = nullptr, *keep_text = nullptr, *streaming = nullptr;
  for (const auto& m : *members) {
    if (m.key == "sessionId") id_text = &m.value;
    if (m.key == "messages") messages = &m.value;
    if (m.key == "keep") keep_text = &m.value;
    if (m.key == "streaming") streaming = &m.value;
  }
  if (!id_text || !messages || messages->front() != '[') return std::nullopt;
  auto id = common::json::decode_canonical_string(*id_text);
  if (!id) return std::nullopt;
  std::optional<std::size_t> keep;
  if (keep_text && *keep_text != "null") {
    std::size_t k = 0;
    const char* end = keep_text->data() + keep_text->size();
    // The stored form writes an unsigned integer as plain digits.
    if (auto r = std::from_chars(keep_text->data(), end, k); r.ec != std::errc() || r.ptr != end) return std::nullopt;
    keep = k;
  }
  if (seen) *seen = {*id, streaming && *streaming == "true"};
  auto file = chat_messages_path(*id);
  if (!file) return common::CommandResult::failure(file.error);
  return store_messages(*file, *messages, element_ends(*messages), keep);
}

std::optional<common::CommandResult> write_chat_history_text(const std::string& session_id, std::string_view messages,
                                                             std::optional<std::size_t> keep) {
  std::vector<std::size_t> ends;
  auto canonical = common::json::canonical_compact_list(messages, ends);
  if (!canonical && !keep) return std::nullopt;
  auto file = chat_messages_path(session_id);
  if (!file) return common::CommandResult::failure(file.error);
  if (!canonical) return common::CommandResult::failure(std::string(kKeptListRefused));
  return store_messages(*file, *canonical, std::move(ends), keep);
}

common::CommandResult read_chat_history(const std::string& session_id) {
  auto file = chat_messages_path(session_id);
  if (!file) return common::CommandResult::failure(file.error);
  std::string text;
  pf::FileInfo before;
  if (pf::file_info_nofollow(*file, before)) before = {};
  if (auto ec = pf::read_private_file(*file, text)) {
    // Only a missing file is "no history yet"; any other failure must
    // not let the page start over and overwrite a good file.
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) return common::CommandResult::success("[]");
    return common::CommandResult::failure(common::os_error_text(ec));
  }
  // A file this program wrote (or read and checked) and nobody changed since
  // is answered as it is.
  if (auto list = recorded_list(*file); list && same_version(before, list->info)) {
    pf::FileInfo after;
    if (!pf::file_info_nofollow(*file, after) && same_version(after, list->info) && text.size() == list->info.size)
      return common::CommandResult::success(std::move(text));
  }
  // The file is normally in the stored form already: checked and answered
  // in one pass. Anything the one-pass reader refuses takes the reader's way,
  // which names the fault.
  std::vector<std::size_t> ends;
  if (auto canonical = common::json::canonical_compact_list(text, ends)) {
    // A file in the stored form is what later saves may keep a part of.
    if (*canonical == text) remember_list(*file, before, std::move(ends));
    return common::CommandResult::success(std::move(*canonical));
  }
  std::string problem;
  std::optional<Json> parsed;
  if (!common::text::is_valid_utf8(text)) {
    problem = std::string(common::text::kInvalidUtf8);
  } else if (auto r = common::json::parse_strict(text); !r) {
    problem = r.error;
  } else if (!r->is_array()) {
    problem = "invalid type: " + common::json::describe_value(*r) + ", expected a sequence";
  } else {
    parsed = std::move(*r);
  }
  if (!parsed) {
    // Keep a copy before the next save replaces the file.
    pf::keep_unreadable_copy(*file, text);
    return common::CommandResult::failure(problem);
  }
  auto out = common::json::write_compact(*parsed);
  if (!out) return common::CommandResult::failure(out.error);
  return common::CommandResult::success(std::move(*out));
}

common::CommandResult clear_chat_history(const std::string& session_id) {
  std::string first_failure;
  for (std::string_view ext : {".json", ".title", ".project", ".json.unreadable"}) {
    auto file = path_with(session_id, ext);
    if (!file) return common::CommandResult::failure(file.error);
    auto ec = pf::remove_file(*file);
    if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR && first_failure.empty())
      first_failure = common::os_error_text(ec);
  }
  // Temporaries that an interrupted save left behind: ".<file>.XXXXXX.tmp".
  auto dir = chat_history_dir();
  std::vector<pf::FolderEntry> entries;
  if (dir && !pf::list_folder(*dir, entries, false)) {
    const std::string stem = sanitize_session_id(session_id);
    for (const auto& e : entries) {
      for (std::string_view ext : {".json", ".title", ".project", ".json.unreadable"}) {
        std::string head = "." + stem + std::string(ext) + ".";
        if (e.name.size() == head.size() + 10 && e.name.compare(0, head.size(), head) == 0 &&
            e.name.compare(e.name.size() - 4, 4, ".tmp") == 0)
          pf::remove_file(*dir / e.name);
      }
    }
  }
  if (!first_failure.empty()) return common::CommandResult::failure(first_failure);
  return common::CommandResult::null_value();
}

common::CommandResult set_chat_title(const std::string& session_id, const std::string& title) {
  auto file = chat_title_path(session_id);
  if (!file) return common::CommandResult::failure(file.error);
  return store(*file, common::text::trim_white_space(title));
}

common::CommandResult set_chat_project(const std::string& session_id, const std::string& project_name,
                                       const std::optional<std::string>& project_path) {
  auto file = chat_project_path(session_id);
  if (!file) return common::CommandResult::failure(file.error);
  auto name = common::json::write_compact(Json(std::string(common::text::trim_white_space(project_name))));
  if (!name) return common::CommandResult::failure(name.error);
  std::string path_text = "null";
  if (project_path) {
    auto p = common::json::write_compact(Json(*project_path));
    if (!p) return common::CommandResult::failure(p.error);
    path_text = std::move(*p);
  }
  return store(*file, "{\"projectName\":" + *name + ",\"projectPath\":" + path_text + "}");
}

}  // namespace vexal::ide::chat_history
