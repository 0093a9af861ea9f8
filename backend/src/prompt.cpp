/*
 * Builds the two texts that surround a chat turn's model: the system prompt, and a title made
 * without a model. The prompt grows by appending sections in a fixed order, first the tag grammar,
 * then what the context snapshot holds, with a built-in tool list when the snapshot has none. The
 * title is reduced step by step from the message to a line, then to words. Both functions work
 * only on their arguments, and both cut long input by bytes and then shorten it to what
 * complete_prefix accepts, so that a cut does not leave part of a character.
 */
#include <regex>

#include "provider.h"

namespace vexal::backend {

std::string build_system_prompt(const ContextSnapshot& ctx) {
  std::string p;
  p += "You are Tevo, the coding assistant of Vexal IDE. You work on the user's project by calling tools.\n\n";
  p += "# Calling a tool\n"
       "To call a tool, write exactly one element of this form in your answer:\n"
       "<mcp_call tool=\"TOOL_NAME\">{\"argument\": \"value\"}</mcp_call>\n"
       "The opening tag is written exactly so: lower case, one space, the tool name in double quotes. The body is a "
       "JSON object with the tool's arguments. Write at most one such element per answer, then stop and wait. The "
       "result comes back as a user message that begins \"[MCP Tool Result: TOOL_NAME]\" followed by the result as "
       "JSON on the next line. Continue from there, one tool call per answer, until the task is done; then answer "
       "without a tool call.\n\n";
  p += "# Asking the user\n"
       "To ask the user questions, write:\n"
       "<questions>\n<question id=\"q1\" prompt=\"Your question?\">\n<option>First choice</option>\n"
       "<option>Second choice</option>\n</question>\n</questions>\n"
       "To propose a shell command that runs only after the user approves it, write:\n"
       "<command cwd=\"WORKING_DIRECTORY\">the command line</command>\n"
       "To propose a plan for approval, write one step per line:\n"
       "<plan title=\"Plan title\" summary=\"One-line summary\">\n"
       "<step title=\"First step\" detail=\"What it does\"/>\n<step title=\"Second step\"/>\n</plan>\n"
       "Use at most one of these blocks per answer.\n\n";
  // A name or path that is set but empty counts as absent, so the section never shows a bare
  // label.
  bool has_name = ctx.project_name && !ctx.project_name->empty();
  bool has_path = ctx.project_path && !ctx.project_path->empty();
  if (has_name || has_path) {
    p += "# Project\n";
    if (has_name) p += "Name: " + *ctx.project_name + "\n";
    if (has_path) p += "Path: " + *ctx.project_path + "\n";
    p += "Relative paths in tool calls are resolved against the project folder.\n\n";
  }
  p += "# Tools\n";
  // Anything but a non-empty array gets the fixed list below; entries that are not objects are
  // skipped.
  if (ctx.tools.is_array() && !ctx.tools.empty()) {
    for (auto& t : ctx.tools) {
      if (!t.is_object()) continue;
      p += "- " + t.value("name", std::string()) + ": " + t.value("description", std::string());
      if (t.contains("inputSchema")) p += "\n  input schema: " + dump_json(t["inputSchema"]);
      p += "\n";
    }
  } else {
    p += "- list_directory {\"path\"}, read_file {\"path\"}, write_file {\"path\", \"content\"}, "
         "execute_command {\"command\"}\n";
  }
  p += "\n";
  if (ctx.skills_prompt && !ctx.skills_prompt->empty()) p += "# Skills\n" + *ctx.skills_prompt + "\n\n";
  if (!ctx.files.empty()) {
    p += "# Recently saved files\n";
    // Bytes of file text shared by all files; headings and fences are not counted. With ASCII
    // files of 40, 30 and 10 KiB, the first goes in whole, the second is cut to 24 KiB and marked,
    // and the third is left out. As the list is newest first, older files lose out.
    size_t budget = 64 * 1024;
    for (auto& [path, text] : ctx.files) {
      if (budget == 0) break;
      std::string body = text.substr(0, std::min(text.size(), budget));
      body.resize(common::text::complete_prefix(body));
      budget -= body.size();
      p += "## " + path + "\n```\n" + body + (body.size() < text.size() ? "\n[... cut ...]" : "") + "\n```\n";
    }
  }
  return p;
}

std::string heuristic_title(std::string_view message) {
  // Bounds the work of the regular expressions; words past the first 4000 bytes cannot reach the
  // title.
  std::string m(message.substr(0, 4000));
  m.resize(common::text::complete_prefix(m));
  // Drop tags and Markdown markers, then take the first line that has any words.
  m = std::regex_replace(m, std::regex("<[^>]*>"), " ");
  // Markers become spaces rather than vanish, so "my_file" counts as two words.
  m = std::regex_replace(m, std::regex("[`*_#>\\[\\]()~|]"), " ");
  std::string line;
  size_t start = 0;
  while (start <= m.size()) {
    size_t nl = m.find('\n', start);
    std::string l = trim_ascii(m.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!l.empty()) {
      line = l;
      break;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  int words = 0;
  size_t i = 0;
  while (i < line.size() && words < 6) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j == i) break;
    std::string w = line.substr(i, j - i);
    std::string next = out.empty() ? w : out + " " + w;
    // The longer title is tested before it is accepted, so it ends on a whole word: of five
    // 14-character words, four fit (59 characters with spaces) and the fifth would make 74.
    if (common::text::code_points(next).size() > 60) {
      if (out.empty()) {
        auto cps = common::text::code_points(w);
        // Here `next` is `w` itself, so there are more than 60 code points and the index stays in
        // range.
        for (size_t k = 0; k < 60; ++k) out += cps[k];
      }
      break;
    }
    out = next;
    ++words;
    i = j;
  }
  return out.empty() ? "New conversation" : out;
}

}  // namespace vexal::backend
