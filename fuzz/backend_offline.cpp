// The offline model's reading of a conversation: its commands, tool results it summarises
// and the approval tags it answers, from any message text. What it quotes of a tool's result
// never forms one of the page's elements.
#include <cctype>

#include "fuzz_support.h"
#include "offline_model.h"

using namespace vexal;
using namespace vexal::backend;

namespace {

// An opening or closing tag of a tool call or an approval block, or a fenced plan block.
bool holds_element(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view tag :
       {"mcp_call", "questions", "ask_user", "command", "run_command", "plan", "todo_list", "todos"})
    if (lower.find("<" + std::string(tag)) != std::string::npos ||
        lower.find("</" + std::string(tag)) != std::string::npos)
      return true;
  return lower.find("```plan") != std::string::npos || lower.find("```todo") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Messages are separated by NUL bytes; the last is the user's, the one before the
  // assistant's, and so on back.
  TurnInput in;
  in.model.id = "tevo-1.5";
  std::string_view rest = fuzz::text_of(data, size);
  for (int i = 0; i < 16; ++i) {
    const bool last = rest.find('\0') == std::string_view::npos;
    auto [message, after] = fuzz::split_at_nul(rest);
    in.messages.push_back({"", std::string(message)});
    if (last) break;
    rest = after;
  }
  const std::size_t n = in.messages.size();
  for (std::size_t i = 0; i < n; ++i) in.messages[i].role = (n - 1 - i) % 2 == 0 ? "user" : "assistant";
  OfflineAnswer a = OfflineModel::answer(in);
  fuzz::expect(a.end != OfflineAnswer::End::Error || !a.error.empty(), "an error answer says why");
  // After a tool's result the answer is a summary, and at most the model's own next call ends it.
  if (in.messages.back().content.rfind("[MCP Tool Result: ", 0) == 0) {
    std::string_view text = a.text;
    const auto own = text.rfind("<mcp_call tool=\"");
    if (own != std::string_view::npos && text.size() >= 11 && text.substr(text.size() - 11) == "</mcp_call>")
      text = text.substr(0, own);
    fuzz::expect(!holds_element(text), "a summary forms no element");
  }
  return 0;
}
