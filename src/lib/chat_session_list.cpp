// The session list: every stored conversation's summary (id, title, project,
// time of its last message), newest first. The list reads what it needs of
// each file once per version of the file: a summary of a message file, the
// text of a title file and the members of a project file are kept while the
// file's version (chat_history_detail.h) stays the same.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/json_canonical.h"
#include "common/json_strict.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "lib/chat_history.h"
#include "lib/chat_history_detail.h"

namespace vexal::ide::chat_history {
namespace {

using common::json::Json;
using detail::same_version;
namespace fs = std::filesystem;
namespace pf = vexal::common::platform;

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
  std::string_view trimmed = common::text::trim_white_space(content);
  if (trimmed.empty()) return std::nullopt;
  std::string title(common::text::first_code_points(trimmed, 60));
  if (title.size() < trimmed.size()) title += "\xE2\x80\xA6";  // more than 60 code points
  return title;
}

// Gathers the summary from the message objects (depth 2 of the list) while
// the text is checked; of equal keys the last counts, as for the reader.
class SummaryVisitor final : public common::json::MemberVisitor {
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
      if (auto content = common::json::decode_canonical_string(content_))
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
  if (auto canonical = common::json::canonical_compact(text, &visitor, 2)) {
    out.valid = canonical->front() == '[';
    out.empty = *canonical == "[]";
    if (out.title.empty()) out.title = kNewChat;
    if (!out.valid) out = MessagesSummary{};
    return out;
  }
  // Not taken by the one-pass reader: the strict reader decides.
  out = MessagesSummary{};
  auto parsed = common::json::parse_strict(text);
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

namespace {

// What the list made of each file it read, by path, with the file's version
// then. A file that is not a plain file counts as missing, as it does for the
// reader.
template <class T>
class ReadCache {
 public:
  // What `make` makes of the file's text (nothing for a missing or unreadable
  // file), read again only when the file's version changed.
  template <class Make>
  std::optional<T> get(const fs::path& file, const pf::FileInfo* known, Make make) {
    pf::FileInfo info;
    if (known)
      info = *known;
    else if (pf::file_info_nofollow(file, info))
      return std::nullopt;
    if (info.kind != pf::FileKind::regular) return std::nullopt;
    const std::string key = file.string();
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it != entries_.end() && same_version(it->second.info, info)) return it->second.value;
    }
    std::string text;
    if (pf::read_private_file(file, text)) return std::nullopt;
    T value = make(text);
    // Only what was read in full is kept, and only while the file is what was asked about.
    pf::FileInfo after;
    if (!pf::file_info_nofollow(file, after) && same_version(after, info)) {
      std::lock_guard lock(mutex_);
      entries_[key] = {info, value};
    }
    return value;
  }
  // Whether the file's version is read already.
  bool has(const std::string& key, const pf::FileInfo& info) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it != entries_.end() && same_version(it->second.info, info);
  }
  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
  // Files gone since (a cleared conversation) leave the cache.
  void keep_only(const std::vector<std::string>& sorted_keys) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_,
                  [&](const auto& e) { return !std::binary_search(sorted_keys.begin(), sorted_keys.end(), e.first); });
  }

 private:
  struct Entry {
    pf::FileInfo info;
    T value;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

struct ReadCaches {
  ReadCache<MessagesSummary> messages;
  ReadCache<std::string> titles;  // trimmed; empty when blank or not UTF-8
  ReadCache<ChatProject> projects;
};

ReadCaches& read_caches() {
  static auto* caches = new ReadCaches();  // lives until the process ends
  return *caches;
}

std::string title_text(std::string_view text) {
  return common::text::is_valid_utf8(text) ? std::string(common::text::trim_white_space(text)) : std::string();
}

ChatProject project_text(std::string_view text) {
  auto parsed = common::json::parse_strict(text);
  return parsed ? project_fields(*parsed) : ChatProject{};
}

}  // namespace

void detail::forget_read(const fs::path& file) {
  ReadCaches& caches = read_caches();
  const std::string key = file.string();
  caches.messages.forget(key);
  caches.titles.forget(key);
  caches.projects.forget(key);
}

namespace {

// A conversation the list found: its message file and what the list makes of it.
struct Found {
  std::string stem;
  fs::path file;
  pf::FileInfo info;
  std::optional<ChatSessionSummary> summary;  // none: not listed (empty or unreadable)
};

void summarize(const fs::path& dir, Found& f) {
  ReadCaches& caches = read_caches();
  auto messages = caches.messages.get(f.file, &f.info, summarize_messages).value_or(MessagesSummary{});
  if (!messages.valid || messages.empty) return;
  ChatSessionSummary s;
  s.id = f.stem;
  if (messages.latest_created_at)
    s.updated_at_ms = *messages.latest_created_at;
  else
    s.updated_at_ms = f.info.modified_ms > 0 ? static_cast<std::uint64_t>(f.info.modified_ms) : 0;
  const std::string filtered = sanitize_session_id(f.stem);
  std::string title = caches.titles.get(dir / (filtered + ".title"), nullptr, title_text).value_or(std::string());
  s.title = title.empty() ? messages.title : std::move(title);
  ChatProject fields =
      caches.projects.get(dir / (filtered + ".project"), nullptr, project_text).value_or(ChatProject{});
  s.project_name = std::move(fields.project_name);
  s.project_path = std::move(fields.project_path);
  f.summary = std::move(s);
}

// Conversations whose files the list has not read yet (all of them, the
// first time after start) are read a few at once, each on its own thread.
void summarize_all(const fs::path& dir, std::vector<Found>& found) {
  std::size_t unread = 0;
  for (const auto& f : found) unread += read_caches().messages.has(f.file.string(), f.info) ? 0 : 1;
  const std::size_t threads =
      std::min<std::size_t>({unread / 16, 4, std::max(1u, std::thread::hardware_concurrency())});
  if (threads < 2) {
    for (auto& f : found) summarize(dir, f);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < found.size();) summarize(dir, found[i]);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
}

}  // namespace

common::CommandResult list_chat_sessions() {
  auto dir = chat_history_dir();
  if (!dir) return common::CommandResult::failure(dir.error);
  std::error_code probe;
  if (!fs::exists(*dir, probe) || probe) return common::CommandResult::success("[]");
  std::vector<pf::FolderEntry> entries;
  if (auto ec = pf::list_folder(*dir, entries, true)) return common::CommandResult::failure(common::os_error_text(ec));

  std::vector<Found> found;
  for (const auto& entry : entries) {
    Found f;
    if (!split_json_name(entry.name, f.stem)) continue;
    if (!common::text::is_valid_utf8(f.stem)) continue;
    f.file = *dir / entry.name;
    if (pf::file_info_nofollow(f.file, f.info)) continue;
    found.push_back(std::move(f));
  }
  summarize_all(*dir, found);

  std::vector<ChatSessionSummary> summaries;
  std::vector<std::string> listed, titles, projects;
  for (auto& f : found) {
    listed.push_back(f.file.string());
    if (!f.summary) continue;
    const std::string filtered = sanitize_session_id(f.stem);
    titles.push_back((*dir / (filtered + ".title")).string());
    projects.push_back((*dir / (filtered + ".project")).string());
    summaries.push_back(std::move(*f.summary));
  }
  sort_chat_sessions(summaries);
  ReadCaches& caches = read_caches();
  for (auto* keys : {&listed, &titles, &projects}) std::sort(keys->begin(), keys->end());
  caches.messages.keep_only(listed);
  caches.titles.keep_only(titles);
  caches.projects.keep_only(projects);

  std::string out = "[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) out += ',';
    out += serialize_chat_session_summary(summaries[i]);
  }
  out += ']';
  return common::CommandResult::success(std::move(out));
}

common::CommandResult list_chat_sessions_since(std::uint64_t since) {
  auto list = list_chat_sessions();
  if (!list.ok) return list;
  // The list's text and its stamp, counted up whenever the text differs from the last one answered.
  static std::mutex mutex;
  static std::string last_text;
  static std::uint64_t stamp = 0;
  std::lock_guard lock(mutex);
  if (stamp == 0 || list.json != last_text) {
    ++stamp;
    last_text = list.json;
  }
  std::string out = "{\"stamp\":" + std::to_string(stamp);
  if (since != stamp) out += ",\"sessions\":" + list.json;
  out += '}';
  return common::CommandResult::success(std::move(out));
}

}  // namespace vexal::ide::chat_history
