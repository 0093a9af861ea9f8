/*
 * Sorts tool names into families by spelling and runs writes, reads and listings through the
 * shared workspace functions. HttpApi::call feeds the result of tool_family straight to
 * call_builtin, which settles the arguments, checks them and wraps the outcome in an Answer. An
 * empty optional means the name is no built-in and the caller looks further; a built-in that fails
 * still gives an Answer, with an error status.
 */
#include "builtins.h"

#include <cctype>

#include "common/workspace.h"

namespace vexal::bridge {

extern const char kBuiltinToolsJson[];

// Parsed on the first call only; later calls share that object, and the language makes the first
// initialisation thread-safe.
const Json& builtin_tools() {
  static const Json tools = Json::parse(kBuiltinToolsJson);
  return tools;
}

namespace {
// The size test must come first: for a name shorter than the suffix the subtraction would wrap.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct FamilyRule {
  Family family;
  std::initializer_list<const char*> names;
  std::initializer_list<const char*> suffixes;
};

// Entries must be lower case, as the name is lowered before it is compared. `fs__read_file` is
// Read by suffix, `my_read_file` lacks the second underscore and is None, and so is `fs__bash`,
// since bash is listed as an exact name only.
const FamilyRule kRules[] = {
    {Family::Write,
     {"write_file", "write_to_file", "create_file", "edit_file"},
     {"__write_file", "__create_file", "__edit_file", "__write_to_file"}},
    {Family::Read, {"read_file", "read_text_file", "view_file"}, {"__read_file", "__view_file", "__read_text_file"}},
    {Family::List, {"list_directory", "list_dir", "directory_list"}, {"__list_directory", "__list_dir"}},
    {Family::Exec, {"execute_command", "run_command", "bash", "shell"}, {"__execute_command", "__run_command"}},
};

// The host's argument reader's text for a missing or mistyped argument.
Answer argument_error(const std::string& key, const std::string& command, const std::string& reason) {
  return error_answer(400, "invalid args `" + key + "` for command `" + command + "`: " + reason);
}

// Writes `error` only when it returns empty. An empty string counts as present and is returned.
std::optional<std::string> string_arg(const Json& args, const char* key, const std::string& command, Answer& error) {
  if (!args.is_object() || !args.contains(key)) {
    error = argument_error(key, command, "command " + command + " missing required key " + key);
    return std::nullopt;
  }
  const Json& v = args[key];
  if (!v.is_string()) {
    error = argument_error(key, command, std::string("invalid type: ") + v.type_name() + ", expected a string");
    return std::nullopt;
  }
  return v.get<std::string>();
}
}  // namespace

Family tool_family(const std::string& name) {
  std::string lower;
  // Without the unsigned cast a negative char, as in UTF-8 names, would be undefined behaviour in
  // tolower.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& rule : kRules) {
    for (const char* n : rule.names)
      if (lower == n) return rule.family;
    for (const char* s : rule.suffixes)
      if (ends_with(lower, s)) return rule.family;
  }
  return Family::None;
}

std::optional<Answer> call_builtin(Family family, const Json& args) {
  if (family == Family::None) return std::nullopt;
  // An Answer rather than an empty optional, so HttpApi::call stops here and does not go on to
  // call_bare.
  if (family == Family::Exec) return error_answer(501, "Shell commands are run by the IDE");
  // The list family takes its folder by the page's aliases; the executor resolves the path
  // of reads and writes into `path` before it reaches us.
  Json a = args.is_object() ? args : Json::object();
  // An alias counts only when `path` is missing, not a string or empty: {"path": "", "dir": "src"}
  // lists `src`. With both aliases usable, `dir` wins.
  if (family == Family::List &&
      !(a.contains("path") && a["path"].is_string() && !a["path"].get<std::string>().empty())) {
    for (const char* alias : {"dir", "directory"})
      if (a.contains(alias) && a[alias].is_string() && !a[alias].get<std::string>().empty()) {
        a["path"] = a[alias];
        break;
      }
  }
  const char* command = family == Family::Write  ? "write_workspace_file"
                        : family == Family::Read ? "read_workspace_file"
                                                 : "list_workspace_dir";
  Answer error;
  auto path = string_arg(a, "path", command, error);
  if (!path) return error;
  std::optional<std::string> content;
  if (family == Family::Write) {
    content = string_arg(a, "content", command, error);
    if (!content) return error;
  }
  // The host's own bodies, so records and error texts are the same whichever side answers.
  auto r = family == Family::Write  ? common::workspace::write_workspace_file(*path, *content)
           : family == Family::Read ? common::workspace::read_workspace_file(*path)
                                    : common::workspace::list_workspace_dir(*path);
  if (!r.ok) return error_answer(500, r.error);
  // The body returns JSON as text; parsing it nests the value under `result` instead of sending a
  // quoted string.
  auto value = parse_json_limited(r.json);
  if (!value) return error_answer(500, "The file tool gave an unreadable answer");
  return Answer{200, Json{{"result", std::move(*value)}}};
}

}  // namespace vexal::bridge
