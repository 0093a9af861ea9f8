#include "offline_model.h"

#include <cctype>
#include <sstream>

#include "common/json_strict.h"
#include "offline_replies.h"
#include "sse.h"

namespace vexal::backend {
namespace {

constexpr std::string_view kResultPrefix = "[MCP Tool Result: ";
constexpr int kMaxLoop = 50;

// Members of what the page sends (tool lists, tool results) may hold any shape (an MCP
// server's answer passes through), so a member of another type reads as the fallback.
std::string text_member(const Json& r, const char* key, const std::string& fallback = "") {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : fallback;
}
bool flag_member(const Json& r, const char* key, bool fallback) {
  auto it = r.find(key);
  return it != r.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

bool is_tool_result(const TurnMessage& m) { return offline::page_message_kind(m) == offline::PageMessage::ToolResult; }

// The name under which the session offers a built-in tool: the name itself when the list is
// empty or holds it, else the first tool whose name ends in "__" + name (an MCP server's tool).
std::string tool_name(const ContextSnapshot& ctx, const std::string& builtin) {
  if (!ctx.tools.is_array() || ctx.tools.empty()) return builtin;
  for (auto& t : ctx.tools)
    if (t.is_object() && text_member(t, "name") == builtin) return builtin;
  const std::string suffix = "__" + builtin;
  for (auto& t : ctx.tools) {
    std::string n = t.is_object() ? text_member(t, "name") : std::string();
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) return n;
  }
  return builtin;
}

std::string call_tag(const std::string& tool, const std::string& json_args) {
  return "<mcp_call tool=\"" + tool + "\">" + json_args + "</mcp_call>";
}

// The arguments carry the user's words; a "<" in them is written as \u003c (the same JSON
// value), so no closing tag or approval block can stand inside the element's body.
std::string args_json(std::initializer_list<std::pair<const char*, std::string>> kv) {
  OrderedJson j = OrderedJson::object();
  for (auto& [k, v] : kv) j[k] = v;
  std::string out;
  for (char c : dump_json(j)) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return out;
}

// Text the model quotes (a file, a command's output, a tool's answer, the user's words) must
// never read as one of the page's elements: a tool call would run, an approval card would
// offer what a file wrote. A zero-width space after the "<" of such a tag, and between a
// fence's backticks and a plan word, breaks the form and looks the same.
std::string inert(std::string_view quoted) {
  static constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";
  static constexpr std::string_view kTags[] = {"mcp_call",    "questions", "ask_user",  "command",
                                               "run_command", "plan",      "todo_list", "todos"};
  auto starts_with_ci = [&](size_t at, std::string_view word) {
    if (quoted.size() - at < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(quoted[at + k])) != word[k]) return false;
    return true;
  };
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    out += quoted[i];
    if (quoted[i] == '<') {
      size_t name = i + 1 < quoted.size() && quoted[i + 1] == '/' ? i + 2 : i + 1;
      for (auto tag : kTags)
        if (starts_with_ci(name, tag)) {
          out += kZeroWidthSpace;
          break;
        }
    } else if (quoted[i] == '`' && i >= 2 && quoted[i - 1] == '`' && quoted[i - 2] == '`' &&
               (starts_with_ci(i + 1, "plan") || starts_with_ci(i + 1, "todo"))) {
      out += kZeroWidthSpace;
    }
  }
  return out;
}

std::string fence_for(const std::string& body) {
  std::string f = "```";
  while (body.find(f) != std::string::npos) f += "`";
  return f;
}

std::string first_lines(const std::string& text, size_t n, bool& cut) {
  size_t pos = 0, lines = 0;
  while (lines < n) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      cut = false;
      return text;
    }
    pos = nl + 1;
    ++lines;
  }
  cut = pos < text.size();
  return text.substr(0, pos);
}

std::string summarize_result(const std::string& message) {
  size_t nl = message.find('\n');
  std::string tool = message.substr(kResultPrefix.size(), message.find(']') - kResultPrefix.size());
  std::string body = nl == std::string::npos ? "" : message.substr(nl + 1);
  // Written back below, and the writer recurses: a result nested too deep is shown as text.
  Json r = common::json::within_depth(body) ? Json::parse(body, nullptr, false) : Json(Json::value_t::discarded);
  std::ostringstream o;
  if (r.is_object() && r.contains("error") && !flag_member(r, "success", true)) {
    o << "The tool failed: " << (r["error"].is_string() ? r["error"].get<std::string>() : dump_json(r["error"]));
  } else if (r.is_object() && r.contains("entries") && r["entries"].is_array()) {
    auto& e = r["entries"];
    o << "The folder `" << text_member(r, "path", ".") << "` holds " << e.size()
      << (e.size() == 1 ? " entry" : " entries") << (e.empty() ? "." : ":") << "\n";
    for (auto& x : e) {
      if (!x.is_object()) continue;
      o << "\n- " << text_member(x, "name") << (flag_member(x, "isDirectory", false) ? "/" : "");
    }
  } else if (r.is_object() && r.contains("exitCode")) {
    // An integer as written; anything else (a fraction, a number past 64 bits) is not a code.
    const Json& code = r["exitCode"];
    o << "The command `" << text_member(r, "command") << "` ended with exit code "
      << (code.is_number_integer() ? dump_json(code) : std::string("?")) << ".";
    for (const char* k : {"stdout", "stderr"}) {
      std::string s = text_member(r, k);
      if (s.empty()) continue;
      bool cut = false;
      std::string shown = first_lines(s, 200, cut);
      std::string f = fence_for(shown);
      o << "\n\n" << k << ":\n" << f << "\n" << shown << (shown.empty() || shown.back() == '\n' ? "" : "\n") << f;
    }
  } else if (r.is_object() && r.contains("content") && r["content"].is_string()) {
    bool cut = false;
    std::string shown = first_lines(r["content"].get<std::string>(), 200, cut);
    std::string f = fence_for(shown);
    o << "The file `" << text_member(r, "path") << "`" << (cut ? " begins" : " reads") << ":\n\n"
      << f << "\n"
      << shown << (shown.empty() || shown.back() == '\n' ? "" : "\n") << f;
  } else if (r.is_object() && r.contains("bytes")) {
    o << "Wrote " << dump_json(r["bytes"]) << " bytes to `" << text_member(r, "path") << "`.";
  } else {
    std::string shown = r.is_discarded() ? body : dump_json(r);
    std::string f = fence_for(shown);
    o << "The tool `" << tool << "` answered:\n\n" << f << "json\n" << shown << "\n" << f;
  }
  return inert(o.str());
}

const char* kHelp =
    "I follow these commands (first word, any case):\n\n"
    "- `ls [PATH]` or `list [PATH]`: list a folder\n"
    "- `read PATH` or `cat PATH`: read a file\n"
    "- `write PATH` with a fenced code block: write a file\n"
    "- `run CMD` or `$ CMD`: run a command\n"
    "- `call TOOL {json}`: call any tool with those arguments\n"
    "- `loop N`: take N tool steps (at most 50)\n"
    "- `ask`, `plan`, `approve CMD`: ask a question, propose a plan or a command\n"
    "- `fail`, `cut`, `slow`: end with an error, stop short, answer slowly\n"
    "- `markdown`: an answer with rich Markdown";

const char* kMarkdown =
    "# Offline Markdown sample\n\n"
    "| Language | Extension | Typed |\n|---|---|---|\n| Rust | `.rs` | yes |\n| Python | `.py` | no |\n"
    "| TypeScript | `.ts` | yes |\n\n"
    "1. **Bold**, *italic* and ~~struck~~ text\n2. A link: https://example.com\n3. Nested list:\n"
    "   - déjà vu, naïve café\n   - 日本語のテキスト\n   - emoji 🚀✨\n\n"
    "```python\ndef greet(name: str) -> str:\n    return f\"Hello, {name}!\"\n```\n\n"
    "```typescript\nexport function add(a: number, b: number): number {\n  return a + b;\n}\n```\n\n"
    "```rust\nfn main() {\n    println!(\"Grüße aus Rust\");\n}\n```\n\n"
    "> Offline model: this text is fixed, no model provider is configured.";

// The turn as the commands read it: the prompt's first word and the rest of its first line,
// and how far the tool steps since that prompt have gone.
struct Turn {
  const ContextSnapshot& ctx;
  std::string prompt, word, rest;
  int steps = 0;        // tool results since the prompt
  std::string summary;  // of the last message when it is a tool result, else empty
};

// A command's first step offers the tool call; the step after its result shows the result.
void single_step(const Turn& t, OfflineAnswer& a, const std::string& intro, const std::string& tag) {
  if (t.steps == 0) {
    a.text = intro + "\n\n" + tag;
  } else {
    a.text = t.summary.empty() ? "Done." : t.summary;
  }
}

void list_folder(const Turn& t, OfflineAnswer& a) {
  std::string path = t.rest.empty() ? "." : t.rest;
  single_step(t, a, "Offline model: listing `" + inert(path) + "`.",
              call_tag(tool_name(t.ctx, "list_directory"), args_json({{"path", path}})));
}

void read_file(const Turn& t, OfflineAnswer& a) {
  single_step(t, a, "Offline model: reading `" + inert(t.rest) + "`.",
              call_tag(tool_name(t.ctx, "read_file"), args_json({{"path", t.rest}})));
}

// The file's text is the first fenced block of the lines after the command (all of them when
// there is no fence).
void write_file(const Turn& t, OfflineAnswer& a) {
  const std::string& prompt = t.prompt;
  std::string body = prompt.find('\n') == std::string::npos ? "" : prompt.substr(prompt.find('\n') + 1);
  size_t open = body.find("```");
  std::string content = body;
  if (open != std::string::npos) {
    size_t line_end = body.find('\n', open);
    size_t close = line_end == std::string::npos ? std::string::npos : body.find("```", line_end + 1);
    if (line_end != std::string::npos)
      content = body.substr(line_end + 1, close == std::string::npos ? std::string::npos : close - line_end - 1);
  }
  single_step(t, a, "Offline model: writing `" + inert(t.rest) + "`.",
              call_tag(tool_name(t.ctx, "write_file"), args_json({{"path", t.rest}, {"content", content}})));
}

void run_command(const Turn& t, OfflineAnswer& a) {
  single_step(t, a, "Offline model: running `" + inert(t.rest) + "`.",
              call_tag(tool_name(t.ctx, "execute_command"), args_json({{"command", t.rest}})));
}

void call_tool(const Turn& t, OfflineAnswer& a) {
  size_t sp = t.rest.find_first_of(" \t");
  std::string tool = t.rest.substr(0, sp);
  std::string json = sp == std::string::npos ? "{}" : trim_ascii(t.rest.substr(sp + 1));
  // Arguments may run over several lines.
  if (t.prompt.find('\n') != std::string::npos && json != "{}") json = trim_ascii(t.prompt.substr(t.prompt.find(json)));
  single_step(t, a, "Offline model: calling `" + inert(tool) + "`.", call_tag(tool, json));
}

void loop_steps(const Turn& t, OfflineAnswer& a) {
  int n = 1;
  try {
    n = std::stoi(t.rest);
  } catch (...) {
    n = 1;
  }
  n = std::max(1, std::min(n, kMaxLoop));
  std::string head = t.summary.empty() ? "" : t.summary + "\n\n";
  if (t.steps < n) {
    a.text = head + "Offline model: step " + std::to_string(t.steps + 1) + " of " + std::to_string(n) + ".\n\n" +
             call_tag(tool_name(t.ctx, "list_directory"), args_json({{"path", "."}}));
  } else {
    a.text = head + "Offline model: all " + std::to_string(n) + " steps are done.";
  }
}

void ask(const Turn&, OfflineAnswer& a) {
  a.text =
      "Offline model: I need a decision before I go on.\n\n<questions>\n"
      "<question id=\"q1\" prompt=\"Which language should the project use?\">\n"
      "<option>TypeScript</option>\n<option>Python</option>\n<option>Rust</option>\n</question>\n"
      "<question id=\"q2\" prompt=\"Add tests?\">\n<option>Yes</option>\n<option>No</option>\n</question>\n"
      "</questions>";
}

void plan(const Turn&, OfflineAnswer& a) {
  a.text =
      "Offline model: here is a plan.\n\n<plan title=\"Offline plan\" summary=\"Three fixed steps to review.\">\n"
      "<step title=\"Read src/ and the README\" detail=\"List the folder and open the main files\"/>\n"
      "<step title=\"Make the change\" detail=\"Edit the files that need it\"/>\n"
      "<step title=\"Check the result\" detail=\"Run the tests\"/>\n</plan>";
}

void approve(const Turn& t, OfflineAnswer& a) {
  std::string cwd = t.ctx.project_path.value_or("");
  a.text = "Offline model: this command needs your approval.\n\n<command" +
           (cwd.empty() ? std::string() : " cwd=\"" + cwd + "\"") + ">" + t.rest + "</command>";
}

void fail(const Turn&, OfflineAnswer& a) {
  a.text = "Offline model: this answer will fail.";
  a.end = OfflineAnswer::End::Error;
  a.error = "Offline model: simulated failure.";
}

void cut(const Turn&, OfflineAnswer& a) {
  a.text = "Offline model: this answer stops short";
  a.end = OfflineAnswer::End::Cut;
}

void slow(const Turn&, OfflineAnswer& a) {
  a.slow = true;
  for (int i = 1; i <= 60; ++i) a.text += "Chunk " + std::to_string(i) + " of 60.\n";
}

void markdown(const Turn&, OfflineAnswer& a) { a.text = kMarkdown; }

// Anything else: the prompt's start, echoed, and the commands.
void echo_and_help(const Turn& t, OfflineAnswer& a) {
  std::string echo = t.prompt;
  auto cps = common::text::code_points(echo);
  if (cps.size() > 200) {
    echo.clear();
    for (size_t i = 0; i < 200; ++i) echo += cps[i];
    echo += "…";
  }
  a.text = "Offline model (no model provider is configured). You wrote:\n\n> " + inert(echo) + "\n\n" + kHelp;
}

struct Command {
  std::string_view word;
  bool needs_rest;  // without words after it, the command is not one
  // A command that takes tool steps answers after its tool's result too; after a result, any
  // other command's prompt is done and the result is summed up instead.
  bool takes_steps;
  void (*run)(const Turn&, OfflineAnswer&);
};

constexpr Command kCommands[] = {
    {"ls", false, true, list_folder},     {"list", false, true, list_folder}, {"read", true, true, read_file},
    {"cat", true, true, read_file},       {"write", true, true, write_file},  {"run", true, true, run_command},
    {"$", true, true, run_command},       {"call", true, true, call_tool},    {"loop", false, true, loop_steps},
    {"ask", false, false, ask},           {"plan", false, false, plan},       {"approve", true, false, approve},
    {"fail", false, false, fail},         {"cut", false, false, cut},         {"slow", false, false, slow},
    {"markdown", false, false, markdown},
};

}  // namespace

OfflineAnswer OfflineModel::answer(const TurnInput& in) {
  OfflineAnswer a;
  if (in.thinking == "high" || in.thinking == "max" || in.thinking == "super")
    a.reasoning = "Offline model: no reasoning takes place; the answer follows fixed rules.";

  const auto& msgs = in.messages;
  // A card's answer, a command's result, a plan approved or to change: answered on their own.
  if (!msgs.empty()) {
    if (auto reply = offline::reply_to_page_message(msgs.back(), summarize_result)) {
      a.text = std::move(*reply);
      return a;
    }
  }
  // The last real prompt: the user's own words, no message the page sent (a tool result, Continue).
  int r = -1;
  for (int i = static_cast<int>(msgs.size()) - 1; i >= 0; --i) {
    const auto& m = msgs[i];
    if (m.role != "user" || offline::page_message_kind(m) != offline::PageMessage::Prompt) continue;
    r = i;
    break;
  }
  Turn t{in.ctx, {}, {}, {}, 0, {}};
  for (size_t i = r < 0 ? 0 : r + 1; i < msgs.size(); ++i) t.steps += is_tool_result(msgs[i]) ? 1 : 0;
  const bool after_result = !msgs.empty() && is_tool_result(msgs.back());
  if (after_result) t.summary = summarize_result(msgs.back().content);

  t.prompt = r < 0 ? std::string() : trim_ascii(msgs[r].content);
  std::string first_line = t.prompt.substr(0, t.prompt.find('\n'));
  size_t sp = first_line.find_first_of(" \t");
  t.word = lower_ascii(first_line.substr(0, sp));
  t.rest = sp == std::string::npos ? "" : trim_ascii(first_line.substr(sp + 1));
  if (!t.word.empty() && t.word[0] == '$' && t.word != "$") {  // "$ls" written without the space
    t.rest = trim_ascii(first_line.substr(1));
    t.word = "$";
  }

  const Command* command = nullptr;
  for (const Command& c : kCommands)
    if (c.word == t.word && !(c.needs_rest && t.rest.empty())) command = &c;
  if (command && command->takes_steps)
    command->run(t, a);
  else if (after_result)
    a.text = t.summary;
  else if (command)
    command->run(t, a);
  else
    echo_and_help(t, a);
  return a;
}

TurnResult OfflineModel::stream_turn(const TurnInput& in, TurnSink& sink) {
  TurnResult res;
  size_t in_bytes = 0;
  for (auto& m : in.messages) in_bytes += m.content.size();
  res.usage.input_tokens = estimate_tokens(in_bytes);
  OfflineAnswer a = answer(in);
  size_t out_bytes = 0;
  if (!a.reasoning.empty()) {
    if (!sink.reasoning(a.reasoning)) return res;
    out_bytes += a.reasoning.size();
  }
  std::vector<std::string> pieces;
  if (a.slow) {
    size_t pos = 0;
    while (pos < a.text.size()) {
      size_t nl = a.text.find('\n', pos);
      pieces.push_back(a.text.substr(pos, nl - pos + 1));
      pos = nl + 1;
    }
  } else {
    pieces = cut_into_pieces(a.text);
  }
  const int pause = a.slow ? slow_ms_ : delay_ms_;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pause > 0) {
      sink.idle();
      clock_.sleep_ms(pause);
    }
    if (sink.cancelled() || !sink.content(pieces[i])) {
      res.usage.output_tokens = estimate_tokens(out_bytes);
      return res;
    }
    out_bytes += pieces[i].size();
  }
  res.usage.output_tokens = estimate_tokens(out_bytes);
  if (a.end == OfflineAnswer::End::Error) res.error = a.error;
  if (a.end == OfflineAnswer::End::Cut) res.cut = true;
  return res;
}

}  // namespace vexal::backend
