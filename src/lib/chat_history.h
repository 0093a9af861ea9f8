// The chat-history store: per chat session up to three files in
// <roaming data>/vexal-ide/chat-history/ : <stem>.json (the message list, a
// compact JSON array), <stem>.title (trimmed text) and <stem>.project
// (a ChatProject). The stem keeps only ASCII letters, digits, "_" and "-" of
// the session id ("default" when nothing is left).
//
// The six commands must run in call order, one at a time: saves carry the
// whole list and the last one must win. Run them all on one SerialExecutor
// (serial_executor.h), never on a multi-threaded pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/command_result.h"

namespace vexal::ide::chat_history {

inline constexpr std::string_view kAppDataNotFound = "app data dir not found";

common::Result<std::filesystem::path> chat_history_dir();
std::string filter_id_chars(std::string_view id);
std::string sanitize_session_id(std::string_view session_id);
common::Result<std::filesystem::path> chat_messages_path(std::string_view session_id);
common::Result<std::filesystem::path> chat_title_path(std::string_view session_id);
common::Result<std::filesystem::path> chat_project_path(std::string_view session_id);

struct ChatSessionSummary {
  std::string id;
  std::string title;
  std::optional<std::string> project_name;
  std::optional<std::string> project_path;
  std::uint64_t updated_at_ms = 0;
};

// {"id","title","projectName","projectPath","updatedAtMs"} in that order.
std::string serialize_chat_session_summary(const ChatSessionSummary& summary);

// The two members of a ".project" file as the list reads them: each a string,
// or none when absent or of another type (or when the value is no object).
struct ChatProject {
  std::optional<std::string> project_name;
  std::optional<std::string> project_path;
};
ChatProject project_fields(const nlohmann::json& project);

// Steps of the session list, exposed for tests.
std::optional<std::uint64_t> latest_created_at(const nlohmann::json& messages);
std::string title_from_messages(const nlohmann::json& messages);
void sort_chat_sessions(std::vector<ChatSessionSummary>& summaries);

// What the session list needs of a stored message list, read without building it.
struct MessagesSummary {
  bool valid = false;  // a JSON array the reader accepts
  bool empty = true;
  std::optional<std::uint64_t> latest_created_at;
  std::string title;  // title_from_messages
};
MessagesSummary summarize_messages(std::string_view text);

// Every save stores the whole list. With `keep`, `messages` holds only what
// follows the first `keep` elements of the stored list, and those come from
// the file: the page sends what changed, the file is still written whole.
// That needs the file to be as this program last wrote or read it (its
// version recorded then), holding at least `keep` elements; otherwise the
// answer is kKeptListRefused and nothing is written (the page then sends the
// whole list).
inline constexpr std::string_view kKeptListRefused =
    "the stored conversation is not the one this save builds on: send the whole list";

// `messages` must be a JSON array (the router checks the kind).
common::CommandResult write_chat_history(const std::string& session_id, const nlohmann::json& messages,
                                         std::optional<std::size_t> keep = std::nullopt);
// What a save call named besides its list: its session, and whether the page
// made it while a chain ran ("streaming": true; anything else is no).
struct SaveSeen {
  std::string session_id;
  bool streaming = false;
};
// The page's call as it arrives, {"messages":[…],"sessionId":"…"} (and
// "keep", "streaming") as JSON text, checked and stored in one pass with the
// same bytes as above; `seen` gets what it named. Nothing when the text is not
// such a call (not JSON, a member missing or of another kind): the caller then
// reads it the general way, which names the fault.
std::optional<common::CommandResult> write_chat_history_call(std::string_view args_text, SaveSeen* seen = nullptr);
// The list alone as JSON text (the page's bytes call), checked and stored the
// same way; nothing when it is not a list the one-pass reader takes.
std::optional<common::CommandResult> write_chat_history_text(const std::string& session_id, std::string_view messages,
                                                             std::optional<std::size_t> keep = std::nullopt);
common::CommandResult read_chat_history(const std::string& session_id);
common::CommandResult clear_chat_history(const std::string& session_id);
common::CommandResult set_chat_title(const std::string& session_id, const std::string& title);
common::CommandResult set_chat_project(const std::string& session_id, const std::string& project_name,
                                       const std::optional<std::string>& project_path);
common::CommandResult list_chat_sessions();
// The list for a page that holds the one stamped `since`:
// {"stamp":N,"sessions":[…]}, or {"stamp":N} alone when the list is still
// the one stamped N. The page re-reads the list every few seconds while an
// answer streams, and it seldom changes then: an unchanged list costs the
// page no new objects and its views no render. A stamp is never 0.
common::CommandResult list_chat_sessions_since(std::uint64_t since);

}  // namespace vexal::ide::chat_history
