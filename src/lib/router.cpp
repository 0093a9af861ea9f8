// The router of the application's twenty commands: reads each command's
// arguments in declared order, on the window's thread or where its body runs
// (the table's second column), then runs its body inline on the main thread
// or as a task, and answers the page's call.
#include "lib/router.h"

#include "common/json_strict.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/workspace.h"
#include "lib/bridge_port.h"
#include "lib/chat_history.h"
#include "lib/ide_session.h"
#include "lib/serial_executor.h"
#include "lib/setup.h"
#include "lib/shell_command.h"
#include "shell/args.h"
#include "shell/channel.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace vexal::ide {
namespace {

using shell::ArgReader;
using shell::InvokeCall;

common::CommandResult json_string(const std::string& s) {
  return common::CommandResult::success(
      nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The chat-history commands run one at a time in call order, off the window's
// thread: every save carries the whole list and the last one must win. A
// command's task takes the call (and its text) over; nothing is copied on the
// window's thread.
SerialExecutor& chat_history_worker() {
  static auto* worker = new SerialExecutor();  // lives until the process ends
  return *worker;
}

// A chat-history command: its arguments are read on the worker too, where a
// whole conversation's text costs the window nothing.
void chat_command(InvokeCall& call, std::function<common::CommandResult(InvokeCall&)> body) {
  chat_history_worker().post([call = std::move(call), body = std::move(body)]() mutable {
    if (auto error = shell::take_args(call)) return call.respond(common::CommandResult::failure(*error));
    call.respond(body(call));
  });
}

std::optional<std::string> working_directory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

using Body = void (*)(InvokeCall&);

void close_window(InvokeCall& call) {
  auto* w = call.host->window(call.window_label);
  call.respond(common::CommandResult::null_value());  // the answer goes out before the window closes
  if (w) w->close();
}

// The page holds unsaved work while the guard is on: a close then asks it first.
void set_close_guard(InvokeCall& call) {
  ArgReader args(call);
  bool enabled = false;
  if (!args.boolean("enabled", enabled)) return call.respond(common::CommandResult::failure(args.error()));
  call.host->close_guard().set(call.window_label, enabled);
  call.respond(common::CommandResult::null_value());
}

void minimize_window(InvokeCall& call) {
  if (auto* w = call.host->window(call.window_label)) w->minimize();
  call.respond(common::CommandResult::null_value());
}

void toggle_maximize_window(InvokeCall& call) {
  if (auto* w = call.host->window(call.window_label)) {
    if (w->is_maximized())
      w->unmaximize();
    else
      w->maximize();
  }
  call.respond(common::CommandResult::null_value());
}

// The token goes only to a bridge of the user's own: whoever listens on its port gets every
// request the page makes with it. A refusal is logged when it first differs from the last.
void get_bridge_token(InvokeCall& call) {
  const BridgeToken* token = call.host->state().get<BridgeToken>();
  if (!token) {
    call.respond(common::CommandResult::failure(
        "state not managed: argument `state` of command `get_bridge_token` needs the bridge token, "
        "which this run never made"));
    return;
  }
  static std::string last_refusal;  // the main thread's alone
  auto refusal = bridge_port_refusal();
  if (refusal && *refusal != last_refusal) common::log::warning(*refusal);
  last_refusal = refusal.value_or("");
  call.respond(refusal ? common::CommandResult::failure(*refusal) : json_string(token->value));
}

void get_default_workspace(InvokeCall& call) {
  auto cwd = working_directory();
  call.respond(cwd ? json_string(common::text::utf8_lossy(*cwd)) : common::CommandResult::null_value());
}

void read_ide_session(InvokeCall& call) { call.respond(ide_session::read_ide_session()); }

void write_ide_session(InvokeCall& call) {
  ArgReader args(call);
  std::string token;
  nlohmann::json user;
  if (!args.string("token", token) || !args.any("user", user))
    return call.respond(common::CommandResult::failure(args.error()));
  call.respond(ide_session::write_ide_session(token, user));
}

void clear_ide_session(InvokeCall& call) { call.respond(ide_session::clear_ide_session()); }

void set_chat_title(InvokeCall& call) {
  chat_command(call, [](InvokeCall& c) {
    ArgReader args(c);
    std::string id, title;
    if (!args.string("sessionId", id) || !args.string("title", title))
      return common::CommandResult::failure(args.error());
    return chat_history::set_chat_title(id, title);
  });
}

void set_chat_project(InvokeCall& call) {
  chat_command(call, [](InvokeCall& c) {
    ArgReader args(c);
    std::string id, name;
    std::optional<std::string> path;
    if (!args.string("sessionId", id) || !args.string("projectName", name) ||
        !args.optional_string("projectPath", path))
      return common::CommandResult::failure(args.error());
    return chat_history::set_chat_project(id, name, path);
  });
}

// A save the page made while a chain ran ("streaming": true): the host
// collects no garbage until the chain's last save. Only a hint: any other
// value is no.
bool streaming_save(const nlohmann::json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("streaming");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The page's own form: the list's JSON text as bytes, the session id in the
// headers. It crosses the window's thread as one block of memory, with no
// text conversion there. With "keep" in the headers, the bytes are only what
// follows the first that many stored messages (chat_history.h).
common::CommandResult write_chat_history_bytes(const InvokeCall& call, chat_history::SaveSeen& seen) {
  ArgReader headers(call, call.headers);
  std::string id;
  std::optional<std::uint64_t> keep;
  if (!headers.string("sessionId", id) || !headers.optional_unsigned("keep", keep))
    return common::CommandResult::failure(headers.error());
  seen = {id, streaming_save(call.headers)};
  if (auto stored = chat_history::write_chat_history_text(id, call.bytes, keep)) return std::move(*stored);
  // Not taken by the one-pass reader: read the general way, which names the
  // fault (lone surrogates become U+FFFD, as for the arguments' text).
  auto messages = common::json::parse_strict(shell::replace_lone_surrogate_escapes(call.bytes));
  if (!messages) return common::CommandResult::failure(messages.error);
  if (!messages->is_array())
    return common::CommandResult::failure("invalid args `messages` for command `write_chat_history`: invalid type: " +
                                          common::json::describe_value(*messages) + ", expected a sequence");
  return chat_history::write_chat_history(id, *messages);
}

common::CommandResult write_chat_history_args(InvokeCall& call, chat_history::SaveSeen& seen) {
  // The usual call, {"messages":[…],"sessionId":"…"} (and "keep"), is
  // checked and stored straight from its text; anything else (lone
  // surrogates included) takes the general path with its errors.
  if (call.args_pending)
    if (auto stored = chat_history::write_chat_history_call(call.args_text, &seen)) return std::move(*stored);
  if (auto error = shell::take_args(call)) return common::CommandResult::failure(*error);
  ArgReader args(call);
  std::string id;
  nlohmann::json messages;
  std::optional<std::uint64_t> keep;
  if (!args.string("sessionId", id) || !args.list("messages", messages) || !args.optional_unsigned("keep", keep))
    return common::CommandResult::failure(args.error());
  seen = {id, streaming_save(call.args)};
  return chat_history::write_chat_history(id, messages, keep);
}

void write_chat_history(InvokeCall& call) {
  chat_history_worker().post([call = std::move(call)]() mutable {
    chat_history::SaveSeen seen;
    auto result = call.is_bytes ? write_chat_history_bytes(call, seen) : write_chat_history_args(call, seen);
    call.respond(std::move(result));
    if (call.host && !seen.session_id.empty()) call.host->chat_command_seen(std::move(seen.session_id), seen.streaming);
  });
}

void read_chat_history(InvokeCall& call) {
  chat_command(call, [](InvokeCall& c) {
    ArgReader args(c);
    std::string id;
    if (!args.string("sessionId", id)) return common::CommandResult::failure(args.error());
    auto result = chat_history::read_chat_history(id);
    if (c.host) c.host->chat_command_seen(id, std::nullopt);
    return result;
  });
}

void clear_chat_history(InvokeCall& call) {
  chat_command(call, [](InvokeCall& c) {
    ArgReader args(c);
    std::string id;
    if (!args.string("sessionId", id)) return common::CommandResult::failure(args.error());
    return chat_history::clear_chat_history(id);
  });
}

void list_chat_sessions(InvokeCall& call) {
  chat_command(call, [](InvokeCall& c) {
    ArgReader args(c);
    std::optional<std::uint64_t> since;
    if (!args.optional_unsigned("since", since)) return common::CommandResult::failure(args.error());
    return since ? chat_history::list_chat_sessions_since(*since) : chat_history::list_chat_sessions();
  });
}

// The four workspace commands leave the main thread at once; their arguments
// are read there, with the same texts.
void list_workspace_dir(InvokeCall& call) {
  auto* host = call.host;
  host->spawn_task([call = std::move(call)]() mutable {
    if (auto error = shell::take_args(call)) return call.respond(common::CommandResult::failure(*error));
    ArgReader args(call);
    std::string path;
    if (!args.string("path", path)) return call.respond(common::CommandResult::failure(args.error()));
    call.respond(common::workspace::list_workspace_dir(path));
  });
}

// Quick open's project list: the listings of a whole walk in one answer.
void list_workspace_tree(InvokeCall& call) {
  call.host->spawn_task([call]() mutable {
    if (auto error = shell::take_args(call)) return call.respond(common::CommandResult::failure(*error));
    ArgReader args(call);
    std::string path;
    std::uint64_t limit = 0;
    std::vector<std::string> skip;
    if (!args.string("path", path) || !args.count("limit", limit) || !args.strings("skipFolders", skip))
      return call.respond(common::CommandResult::failure(args.error()));
    call.respond(common::workspace::list_workspace_tree(path, limit, skip));
  });
}

void read_workspace_file(InvokeCall& call) {
  auto* host = call.host;
  host->spawn_task([call = std::move(call)]() mutable {
    if (auto error = shell::take_args(call)) return call.respond(common::CommandResult::failure(*error));
    ArgReader args(call);
    std::string path;
    if (!args.string("path", path)) return call.respond(common::CommandResult::failure(args.error()));
    call.respond(common::workspace::read_workspace_file(path));
  });
}

void write_workspace_file(InvokeCall& call) {
  auto* host = call.host;
  auto hold = host->pending_writes().hold();
  host->spawn_task([call = std::move(call), hold = std::move(hold)]() mutable {
    if (auto error = shell::take_args(call)) return call.respond(common::CommandResult::failure(*error));
    ArgReader args(call);
    std::string path, content;
    if (!args.string("path", path) || !args.string("content", content))
      return call.respond(common::CommandResult::failure(args.error()));
    call.respond(common::workspace::write_workspace_file(path, content));
  });
}

// A shell command may never end, so it gets a thread of its own and cannot
// stall the file commands of the pool.
void execute_shell_command(InvokeCall& call) {
  auto* host = call.host;
  host->spawn_thread([call = std::move(call)]() mutable {
    if (auto error = shell::take_args(call)) return call.respond(common::CommandResult::failure(*error));
    ArgReader args(call);
    std::string command;
    std::optional<std::string> cwd;
    if (!args.string("command", command) || !args.optional_string("cwd", cwd))
      return call.respond(common::CommandResult::failure(args.error()));
    call.respond(workspace::execute_shell_command(command, cwd));
  });
}

// Each command with where its arguments are read: on the window's thread
// before it runs, or where its body runs (the calls that carry large texts,
// a whole conversation or a file, and those whose work leaves the window's
// thread anyway). A body of the second kind reads them with shell::take_args.
struct Route {
  Body body;
  ArgumentsRead arguments;
};

constexpr ArgumentsRead kOnMain = ArgumentsRead::on_main_thread;
constexpr ArgumentsRead kWhereItRuns = ArgumentsRead::where_it_runs;

const std::map<std::string, Route, std::less<>>& routes() {
  static const std::map<std::string, Route, std::less<>> table{
      {"close_window", {close_window, kOnMain}},
      {"minimize_window", {minimize_window, kOnMain}},
      {"toggle_maximize_window", {toggle_maximize_window, kOnMain}},
      {"set_close_guard", {set_close_guard, kOnMain}},
      {"get_bridge_token", {get_bridge_token, kOnMain}},
      {"get_default_workspace", {get_default_workspace, kOnMain}},
      {"read_ide_session", {read_ide_session, kOnMain}},
      {"write_ide_session", {write_ide_session, kOnMain}},
      {"clear_ide_session", {clear_ide_session, kOnMain}},
      {"set_chat_title", {set_chat_title, kWhereItRuns}},
      {"set_chat_project", {set_chat_project, kWhereItRuns}},
      {"write_chat_history", {write_chat_history, kWhereItRuns}},
      {"read_chat_history", {read_chat_history, kWhereItRuns}},
      {"clear_chat_history", {clear_chat_history, kWhereItRuns}},
      {"list_chat_sessions", {list_chat_sessions, kOnMain}},
      {"list_workspace_dir", {list_workspace_dir, kWhereItRuns}},
      {"list_workspace_tree", {list_workspace_tree, kWhereItRuns}},
      {"read_workspace_file", {read_workspace_file, kWhereItRuns}},
      {"write_workspace_file", {write_workspace_file, kWhereItRuns}},
      {"execute_shell_command", {execute_shell_command, kWhereItRuns}},
  };
  return table;
}

}  // namespace

bool app_invoke_handler(InvokeCall& call) {
  auto it = routes().find(call.command);
  if (it == routes().end()) return false;
  it->second.body(call);
  return true;
}

std::vector<AppCommand> app_commands() {
  std::vector<AppCommand> out;
  for (const auto& [name, route] : routes()) out.push_back({name, route.arguments});
  return out;
}

std::vector<std::string> app_deferred_argument_commands() {
  std::vector<std::string> names;
  for (const auto& [name, route] : routes())
    if (route.arguments == kWhereItRuns) names.push_back(name);
  return names;
}

std::vector<std::string> app_command_names() {
  std::vector<std::string> names;
  for (const auto& [name, _] : routes()) names.push_back(name);
  return names;
}

}  // namespace vexal::ide
