#include "offline_model.hpp"

#include <cctype>
#include <sstream>

#include "common/json_strict.h"
#include "offline_replies.hpp"
#include "sse.hpp"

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
  Json r = json::within_depth(body) ? Json::parse(body, nullptr, false) : Json(Json::value_t::discarded);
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
  int k = 0;
  for (size_t i = r < 0 ? 0 : r + 1; i < msgs.size(); ++i) k += is_tool_result(msgs[i]) ? 1 : 0;
  bool after_result = !msgs.empty() && is_tool_result(msgs.back());
  std::string summary = after_result ? summarize_result(msgs.back().content) : std::string();

  std::string prompt = r < 0 ? std::string() : trim_ascii(msgs[r].content);
  std::string first_line = prompt.substr(0, prompt.find('\n'));
  std::string word, rest;
  {
    size_t sp = first_line.find_first_of(" \t");
    word = lower_ascii(first_line.substr(0, sp));
    rest = sp == std::string::npos ? "" : trim_ascii(first_line.substr(sp + 1));
  }
  if (!word.empty() && word[0] == '$' && word != "$") {  // "$ls" written without the space
    rest = trim_ascii(first_line.substr(1));
    word = "$";
  }
  const ContextSnapshot& ctx = in.ctx;

  auto single_step = [&](const std::string& intro, const std::string& tag) {
    if (k == 0) {
      a.text = intro + "\n\n" + tag;
    } else {
      a.text = summary.empty() ? "Done." : summary;
    }
  };

  if (word == "ls" || word == "list") {
    std::string path = rest.empty() ? "." : rest;
    single_step("Offline model: listing `" + inert(path) + "`.",
                call_tag(tool_name(ctx, "list_directory"), args_json({{"path", path}})));
  } else if ((word == "read" || word == "cat") && !rest.empty()) {
    single_step("Offline model: reading `" + inert(rest) + "`.",
                call_tag(tool_name(ctx, "read_file"), args_json({{"path", rest}})));
  } else if (word == "write" && !rest.empty()) {
    std::string body = prompt.find('\n') == std::string::npos ? "" : prompt.substr(prompt.find('\n') + 1);
    size_t open = body.find("```");
    std::string content = body;
    if (open != std::string::npos) {
      size_t line_end = body.find('\n', open);
      size_t close = line_end == std::string::npos ? std::string::npos : body.find("```", line_end + 1);
      if (line_end != std::string::npos)
        content = body.substr(line_end + 1, close == std::string::npos ? std::string::npos : close - line_end - 1);
    }
    single_step("Offline model: writing `" + inert(rest) + "`.",
                call_tag(tool_name(ctx, "write_file"), args_json({{"path", rest}, {"content", content}})));
  } else if ((word == "run" || word == "$") && !rest.empty()) {
    single_step("Offline model: running `" + inert(rest) + "`.",
                call_tag(tool_name(ctx, "execute_command"), args_json({{"command", rest}})));
  } else if (word == "call" && !rest.empty()) {
    size_t sp = rest.find_first_of(" \t");
    std::string tool = rest.substr(0, sp);
    std::string json = sp == std::string::npos ? "{}" : trim_ascii(rest.substr(sp + 1));
    // Arguments may run over several lines.
    if (prompt.find('\n') != std::string::npos && json != "{}") json = trim_ascii(prompt.substr(prompt.find(json)));
    single_step("Offline model: calling `" + inert(tool) + "`.", call_tag(tool, json));
  } else if (word == "loop") {
    int n = 1;
    try {
      n = std::stoi(rest);
    } catch (...) {
      n = 1;
    }
    n = std::max(1, std::min(n, kMaxLoop));
    std::string head = summary.empty() ? "" : summary + "\n\n";
    if (k < n) {
      a.text = head + "Offline model: step " + std::to_string(k + 1) + " of " + std::to_string(n) + ".\n\n" +
               call_tag(tool_name(ctx, "list_directory"), args_json({{"path", "."}}));
    } else {
      a.text = head + "Offline model: all " + std::to_string(n) + " steps are done.";
    }
  } else if (after_result) {
    a.text = summary;
  } else if (word == "ask") {
    a.text =
        "Offline model: I need a decision before I go on.\n\n<questions>\n"
        "<question id=\"q1\" prompt=\"Which language should the project use?\">\n"
        "<option>TypeScript</option>\n<option>Python</option>\n<option>Rust</option>\n</question>\n"
        "<question id=\"q2\" prompt=\"Add tests?\">\n<option>Yes</option>\n<option>No</option>\n</question>\n"
        "</questions>";
  } else if (word == "plan") {
    a.text =
        "Offline model: here is a plan.\n\n<plan title=\"Offline plan\" summary=\"Three fixed steps to review.\">\n"
        "<step title=\"Read src/ and the README\" detail=\"List the folder and open the main files\"/>\n"
        "<step title=\"Make the change\" detail=\"Edit the files that need it\"/>\n"
        "<step title=\"Check the result\" detail=\"Run the tests\"/>\n</plan>";
  } else if (word == "approve" && !rest.empty()) {
    std::string cwd = ctx.project_path.value_or("");
    a.text = "Offline model: this command needs your approval.\n\n<command" +
             (cwd.empty() ? std::string() : " cwd=\"" + cwd + "\"") + ">" + rest + "</command>";
  } else if (word == "fail") {
    a.text = "Offline model: this answer will fail.";
    a.end = OfflineAnswer::End::Error;
    a.error = "Offline model: simulated failure.";
  } else if (word == "cut") {
    a.text = "Offline model: this answer stops short";
    a.end = OfflineAnswer::End::Cut;
  } else if (word == "slow") {
    a.slow = true;
    for (int i = 1; i <= 60; ++i) a.text += "Chunk " + std::to_string(i) + " of 60.\n";
  } else if (word == "markdown") {
    a.text = kMarkdown;
  } else {
    std::string echo = prompt;
    auto cps = text::code_points(echo);
    if (cps.size() > 200) {
      echo.clear();
      for (size_t i = 0; i < 200; ++i) echo += cps[i];
      echo += "…";
    }
    a.text = "Offline model (no model provider is configured). You wrote:\n\n> " + inert(echo) + "\n\n" + kHelp;
  }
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
    if (i > 0 && pause > 0) clock_.sleep_ms(pause);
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
