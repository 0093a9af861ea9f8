#include "offline_replies.h"

#include <string_view>

#include "util.h"

namespace vexal::backend::offline {
namespace {

constexpr std::string_view kToolResult = "[MCP Tool Result: ";
constexpr std::string_view kCommandResult = "[Command Result]:\n";
constexpr std::string_view kAnswers = "Answers:\n";
constexpr std::string_view kPlanChange = "I would like to modify the plan:";
constexpr std::string_view kNextSteps = "Tell me the next step (`ls`, `read`, `write`, `run`…).";

// How each kind begins, or what it is as a whole (after trimming, as the page sends it).
struct Shape {
  std::string_view text;
  bool whole;
  PageMessage kind;
};
constexpr Shape kShapes[] = {
    {kToolResult, false, PageMessage::ToolResult},
    {kCommandResult, false, PageMessage::CommandResult},
    {kAnswers, false, PageMessage::Answers},
    {"Plan approved. Please proceed with execution.", true, PageMessage::PlanApproved},
    {kPlanChange, false, PageMessage::PlanChange},
    {"Continue with the next steps.", true, PageMessage::Continue},
    {"Continue with the next steps and proceed with execution.", true, PageMessage::Continue},
};

// The command's result as the page wrote it between its fence lines.
std::string command_result_body(const std::string& message) {
  std::string_view body(message);
  body.remove_prefix(kCommandResult.size());
  if (body.starts_with("```\n")) body.remove_prefix(4);
  if (body.ends_with("\n```")) body.remove_suffix(4);
  return std::string(body);
}

size_t answer_count(const std::string& message) {
  size_t n = 0;
  for (size_t at = kAnswers.size(); at < message.size();) {
    if (message.compare(at, 2, "- ") == 0) ++n;
    size_t nl = message.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

std::string command_result(const TurnMessage& m, const Summarizer& summarize) {
  return "Offline model: the approved command has run.\n\n" +
         summarize(std::string(kToolResult) + "execute_command]\n" + command_result_body(m.content));
}

std::string answers(const TurnMessage& m, const Summarizer&) {
  size_t n = answer_count(m.content);
  return "Offline model: thank you, I have your answer" + std::string(n == 1 ? "" : "s") + " to " + std::to_string(n) +
         (n == 1 ? " question" : " questions") + ". I follow fixed rules and cannot act on them myself. " +
         std::string(kNextSteps);
}

std::string plan_approved(const TurnMessage&, const Summarizer&) {
  return "Offline model: the plan is approved. I carry out no plans; ask me for each step (`ls`, `read`, `run`…).";
}

std::string plan_change(const TurnMessage&, const Summarizer&) {
  return "Offline model: I cannot rewrite a plan; the plan stays as it was. Say `plan` for a new one, or ask me "
         "for each step (`ls`, `read`, `run`…).";
}

// The kinds answered on their own, and how.
struct Handler {
  PageMessage kind;
  std::string (*reply)(const TurnMessage&, const Summarizer&);
};
constexpr Handler kHandlers[] = {
    {PageMessage::CommandResult, command_result},
    {PageMessage::Answers, answers},
    {PageMessage::PlanApproved, plan_approved},
    {PageMessage::PlanChange, plan_change},
};

}  // namespace

PageMessage page_message_kind(const TurnMessage& m) {
  if (m.role != "user") return PageMessage::Prompt;
  // Tool and command results are matched as sent, the short ones as the page trims them.
  const std::string trimmed = trim_ascii(m.content);
  for (const auto& s : kShapes) {
    if (s.whole ? trimmed == s.text : m.content.starts_with(s.text) || trimmed.starts_with(s.text)) return s.kind;
  }
  return PageMessage::Prompt;
}

std::optional<std::string> reply_to_page_message(const TurnMessage& last, const Summarizer& summarize) {
  const PageMessage kind = page_message_kind(last);
  for (const auto& h : kHandlers)
    if (h.kind == kind) return h.reply(last, summarize);
  return std::nullopt;
}

}  // namespace vexal::backend::offline
