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

namespace vexal::chat_history {

inline constexpr std::string_view kAppDataNotFound = "app data dir not found";

Result<std::filesystem::path> chat_history_dir();
std::string filter_id_chars(std::string_view id);
std::string sanitize_session_id(std::string_view session_id);
Result<std::filesystem::path> chat_messages_path(std::string_view session_id);
Result<std::filesystem::path> chat_title_path(std::string_view session_id);
Result<std::filesystem::path> chat_project_path(std::string_view session_id);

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

// `messages` must be a JSON array (the router checks the kind).
CommandResult write_chat_history(const std::string& session_id, const nlohmann::json& messages);
// The page's call as it arrives, {"messages":[…],"sessionId":"…"} as JSON text,
// checked and stored in one pass with the same bytes as above. Nothing when the
// text is not such a call (not JSON, a member missing or of another kind): the
// caller then reads it the general way, which names the fault.
std::optional<CommandResult> write_chat_history_call(std::string_view args_text);
CommandResult read_chat_history(const std::string& session_id);
CommandResult clear_chat_history(const std::string& session_id);
CommandResult set_chat_title(const std::string& session_id, const std::string& title);
CommandResult set_chat_project(const std::string& session_id, const std::string& project_name,
                               const std::optional<std::string>& project_path);
CommandResult list_chat_sessions();

}  // namespace vexal::chat_history
