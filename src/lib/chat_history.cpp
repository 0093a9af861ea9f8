#include "lib/chat_history.h"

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

namespace vexal::chat_history {
namespace {

using json::Json;
namespace fs = std::filesystem;
namespace pf = vexal::platform;

Result<fs::path> path_with(std::string_view session_id, std::string_view extension) {
  auto dir = chat_history_dir();
  if (!dir) return dir;
  return Result<fs::path>::ok(*dir / (sanitize_session_id(session_id) + std::string(extension)));
}

void forget_summary(const fs::path& file);

// Creates the folder (private) and replaces the file whole, so a failed or
// interrupted save leaves the previous file as it was.
CommandResult store(const fs::path& file, std::string_view bytes) {
  // The list reads a message file again after any save of ours, however alike
  // the new file's size and times are.
  forget_summary(file);
  if (auto ec = pf::create_folders(file.parent_path(), 0700)) return CommandResult::failure(os_error_text(ec));
  pf::WriteOptions options;
  options.in_place_fallback = true;
  if (auto ec = pf::write_file_replacing(file, bytes, options)) return CommandResult::failure(os_error_text(ec));
  return CommandResult::null_value();
}

// Reads and parses a UTF-8 JSON file; nothing on any failure.
std::optional<Json> read_json_file(const fs::path& file) {
  std::string text;
  if (pf::read_private_file(file, text)) return std::nullopt;
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The extension is what follows the last "."; a name that starts with "." and
// holds no other "." has none.
bool split_json_name(const std::string& name, std::string& stem) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  if (name.compare(dot + 1, std::string::npos, "json") != 0) return false;
  stem = name.substr(0, dot);
  return true;
}

}  // namespace

Result<fs::path> chat_history_dir() {
  auto data = pf::roaming_data_folder();
  if (!data) return Result<fs::path>::fail(std::string(kAppDataNotFound));
  if (auto folder = pf::own_folder(*data / "vexal-ide"); !folder) return Result<fs::path>::fail(folder.error);
  return Result<fs::path>::ok(*data / "vexal-ide" / "chat-history");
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

Result<fs::path> chat_messages_path(std::string_view id) { return path_with(id, ".json"); }
Result<fs::path> chat_title_path(std::string_view id) { return path_with(id, ".title"); }
Result<fs::path> chat_project_path(std::string_view id) { return path_with(id, ".project"); }

std::string serialize_chat_session_summary(const ChatSessionSummary& s) {
  auto str = [](const std::string& v) { return Json(v).dump(-1, ' ', false, Json::error_handler_t::replace); };
  auto opt = [&](const std::optional<std::string>& v) { return v ? str(*v) : std::string("null"); };
  return "{\"id\":" + str(s.id) + ",\"title\":" + str(s.title) + ",\"projectName\":" + opt(s.project_name) +
         ",\"projectPath\":" + opt(s.project_path) + ",\"updatedAtMs\":" + std::to_string(s.updated_at_ms) + "}";
}

ChatProject project_fields(const Json& project) {
  ChatProject fields;
  if (!project.is_object()) return fields;
  fields.project_name = string_member(project, "projectName");
  fields.project_path = string_member(project, "projectPath");
  return fields;
}

std::optional<std::uint64_t> latest_created_at(const Json& messages) {
  std::optional<std::uint64_t> latest;
  if (!messages.is_array()) return latest;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto it = m.find("createdAt");
    // Only a plain unsigned integer counts: no sign, fraction or exponent.
    if (it == m.end() || !it->is_number_unsigned()) continue;
    std::uint64_t v = it->get<std::uint64_t>();
    if (!latest || v > *latest) latest = v;
  }
  return latest;
}

namespace {

constexpr std::string_view kNewChat = "New chat";

// The title a user message gives, or nothing when its content is blank.
std::optional<std::string> title_from_content(std::string_view content) {
  std::string_view trimmed = text::trim_white_space(content);
  if (trimmed.empty()) return std::nullopt;
  std::string title(text::first_code_points(trimmed, 60));
  if (text::code_point_count(trimmed) > 60) title += "\xE2\x80\xA6";
  return title;
}

// Gathers the summary from the message objects (depth 2 of the list) while
// the text is checked; of equal keys the last counts, as for the reader.
class SummaryVisitor final : public json::MemberVisitor {
 public:
  explicit SummaryVisitor(MessagesSummary& out) : out_(out) {}
  void member(std::string_view key, std::string_view canonical, std::string_view source) override {
    if (key == "createdAt") created_ = source;
    if (key == "role") role_ = canonical;
    if (key == "content") content_ = canonical;
  }
  void object_end() override {
    // Only a plain unsigned integer counts: no sign, fraction or exponent.
    if (!created_.empty() && created_.find_first_not_of("0123456789") == std::string_view::npos) {
      std::uint64_t v = 0;
      auto r = std::from_chars(created_.data(), created_.data() + created_.size(), v);
      if (r.ec == std::errc() && r.ptr == created_.data() + created_.size() &&
          (!out_.latest_created_at || v > *out_.latest_created_at))
        out_.latest_created_at = v;
    }
    if (!titled_ && role_ == "\"user\"") {
      if (auto content = json::decode_canonical_string(content_))
        if (auto title = title_from_content(*content)) {
          out_.title = std::move(*title);
          titled_ = true;
        }
    }
    created_ = role_ = content_ = {};
  }

 private:
  MessagesSummary& out_;
  std::string_view created_, role_, content_;
  bool titled_ = false;
};

}  // namespace

std::string title_from_messages(const Json& messages) {
  if (messages.is_array()) {
    for (const auto& m : messages) {
      if (!m.is_object()) continue;
      auto role = string_member(m, "role");
      auto content = string_member(m, "content");
      if (!role || *role != "user" || !content) continue;
      if (auto title = title_from_content(*content)) return *title;
    }
  }
  return std::string(kNewChat);
}

MessagesSummary summarize_messages(std::string_view text) {
  MessagesSummary out;
  SummaryVisitor visitor(out);
  if (auto canonical = json::canonical_compact(text, &visitor, 2)) {
    out.valid = canonical->front() == '[';
    out.empty = *canonical == "[]";
    if (out.title.empty()) out.title = kNewChat;
    if (!out.valid) out = MessagesSummary{};
    return out;
  }
  // Not taken by the one-pass reader: the strict reader decides.
  out = MessagesSummary{};
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return out;
  out.valid = true;
  out.empty = parsed->empty();
  out.latest_created_at = latest_created_at(*parsed);
  out.title = title_from_messages(*parsed);
  return out;
}

void sort_chat_sessions(std::vector<ChatSessionSummary>& summaries) {
  std::stable_sort(summaries.begin(), summaries.end(), [](const ChatSessionSummary& a, const ChatSessionSummary& b) {
    return a.updated_at_ms > b.updated_at_ms;
  });
}

CommandResult write_chat_history(const std::string& session_id, const Json& messages) {
  auto file = chat_messages_path(session_id);
  if (!file) return CommandResult::failure(file.error);
  if (!messages.is_array())
    return CommandResult::failure("invalid type: " + json::describe_value(messages) + ", expected a sequence");
  // Never write what the reader would refuse.
  if (json::nesting_depth(messages) > json::kMaxDepth)
    return CommandResult::failure(std::string(json::kRecursionLimit));
  auto text = json::write_compact(messages);
  if (!text) return CommandResult::failure(text.error);
  return store(*file, *text);
}

std::optional<CommandResult> write_chat_history_call(std::string_view args_text) {
  auto members = json::canonical_members(args_text);
  if (!members) return std::nullopt;
  // Of equal keys the last counts, as for the reader.
  const std::string *id_text = nullptr, *messages = nullptr;
  for (const auto& m : *members) {
    if (m.key == "sessionId") id_text = &m.value;
    if (m.key == "messages") messages = &m.value;
  }
  if (!id_text || !messages || messages->front() != '[') return std::nullopt;
  auto id = json::decode_canonical_string(*id_text);
  if (!id) return std::nullopt;
  auto file = chat_messages_path(*id);
  if (!file) return CommandResult::failure(file.error);
  return store(*file, *messages);
}

CommandResult read_chat_history(const std::string& session_id) {
  auto file = chat_messages_path(session_id);
  if (!file) return CommandResult::failure(file.error);
  std::string text;
  if (auto ec = pf::read_private_file(*file, text)) {
    // Only a missing file is "no history yet"; any other failure must
    // not let the page start over and overwrite a good file.
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) return CommandResult::success("[]");
    return CommandResult::failure(os_error_text(ec));
  }
  std::string problem;
  std::optional<Json> parsed;
  if (!text::is_valid_utf8(text)) {
    problem = std::string(text::kInvalidUtf8);
  } else if (auto r = json::parse_strict(text); !r) {
    problem = r.error;
  } else if (!r->is_array()) {
    problem = "invalid type: " + json::describe_value(*r) + ", expected a sequence";
  } else {
    parsed = std::move(*r);
  }
  if (!parsed) {
    // Keep a copy before the next save replaces the file.
    pf::keep_unreadable_copy(*file, text);
    return CommandResult::failure(problem);
  }
  auto out = json::write_compact(*parsed);
  if (!out) return CommandResult::failure(out.error);
  return CommandResult::success(std::move(*out));
}

CommandResult clear_chat_history(const std::string& session_id) {
  std::string first_failure;
  for (std::string_view ext : {".json", ".title", ".project", ".json.unreadable"}) {
    auto file = path_with(session_id, ext);
    if (!file) return CommandResult::failure(file.error);
    auto ec = pf::remove_file(*file);
    if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR && first_failure.empty()) first_failure = os_error_text(ec);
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
  if (!first_failure.empty()) return CommandResult::failure(first_failure);
  return CommandResult::null_value();
}

CommandResult set_chat_title(const std::string& session_id, const std::string& title) {
  auto file = chat_title_path(session_id);
  if (!file) return CommandResult::failure(file.error);
  return store(*file, text::trim_white_space(title));
}

CommandResult set_chat_project(const std::string& session_id, const std::string& project_name,
                               const std::optional<std::string>& project_path) {
  auto file = chat_project_path(session_id);
  if (!file) return CommandResult::failure(file.error);
  auto name = json::write_compact(Json(std::string(text::trim_white_space(project_name))));
  if (!name) return CommandResult::failure(name.error);
  std::string path_text = "null";
  if (project_path) {
    auto p = json::write_compact(Json(*project_path));
    if (!p) return CommandResult::failure(p.error);
    path_text = std::move(*p);
  }
  return store(*file, "{\"projectName\":" + *name + ",\"projectPath\":" + path_text + "}");
}

namespace {

// The summaries of the message files the list has read, by path. A file is
// read again when any of size, modification, change time or file number
// differs: every save replaces the file with a new one.
struct SummaryCache {
  struct Entry {
    pf::FileInfo info;
    MessagesSummary summary;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

SummaryCache& summary_cache() {
  static auto* cache = new SummaryCache();  // lives until the process ends
  return *cache;
}

void forget_summary(const fs::path& file) {
  SummaryCache& cache = summary_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.erase(file.string());
}

bool same_version(const pf::FileInfo& a, const pf::FileInfo& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns && a.file_id == b.file_id &&
         a.device == b.device;
}

MessagesSummary cached_summary(const fs::path& file, const pf::FileInfo& info) {
  SummaryCache& cache = summary_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(file.string());
    if (it != cache.entries.end() && same_version(it->second.info, info)) return it->second.summary;
  }
  std::string text;
  MessagesSummary summary;
  if (!pf::read_private_file(file, text)) summary = summarize_messages(text);
  // Only what was read in full is kept, and only while the file is what was asked about.
  pf::FileInfo after;
  if (!pf::file_info_nofollow(file, after) && same_version(after, info)) {
    std::lock_guard lock(cache.mutex);
    cache.entries[file.string()] = {info, summary};
  }
  return summary;
}

// Files gone since (a cleared conversation) leave the cache.
void forget_other_summaries(std::vector<std::string>& listed) {
  std::sort(listed.begin(), listed.end());
  SummaryCache& cache = summary_cache();
  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.entries,
                [&](const auto& e) { return !std::binary_search(listed.begin(), listed.end(), e.first); });
}

}  // namespace

CommandResult list_chat_sessions() {
  auto dir = chat_history_dir();
  if (!dir) return CommandResult::failure(dir.error);
  std::error_code probe;
  if (!fs::exists(*dir, probe) || probe) return CommandResult::success("[]");
  std::vector<pf::FolderEntry> entries;
  if (auto ec = pf::list_folder(*dir, entries, true)) return CommandResult::failure(os_error_text(ec));

  std::vector<ChatSessionSummary> summaries;
  std::vector<std::string> listed;
  for (const auto& entry : entries) {
    std::string stem;
    if (!split_json_name(entry.name, stem)) continue;
    if (!text::is_valid_utf8(stem)) continue;
    fs::path file = *dir / entry.name;
    pf::FileInfo info;
    if (pf::file_info_nofollow(file, info)) continue;
    listed.push_back(file.string());
    auto messages = cached_summary(file, info);
    if (!messages.valid || messages.empty) continue;

    ChatSessionSummary s;
    s.id = stem;
    if (messages.latest_created_at)
      s.updated_at_ms = *messages.latest_created_at;
    else
      s.updated_at_ms = info.modified_ms > 0 ? static_cast<std::uint64_t>(info.modified_ms) : 0;

    const std::string filtered = sanitize_session_id(stem);
    std::string title_text;
    std::string_view title;
    if (!pf::read_private_file(*dir / (filtered + ".title"), title_text) && text::is_valid_utf8(title_text))
      title = text::trim_white_space(title_text);
    s.title = title.empty() ? messages.title : std::string(title);

    if (auto project = read_json_file(*dir / (filtered + ".project"))) {
      ChatProject fields = project_fields(*project);
      s.project_name = std::move(fields.project_name);
      s.project_path = std::move(fields.project_path);
    }
    summaries.push_back(std::move(s));
  }
  sort_chat_sessions(summaries);
  forget_other_summaries(listed);

  std::string out = "[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) out += ',';
    out += serialize_chat_session_summary(summaries[i]);
  }
  out += ']';
  return CommandResult::success(std::move(out));
}

}  // namespace vexal::chat_history
