// The messages the page itself sends into a conversation, besides the user's prompts: a tool's
// result, an approved command's result, a questions card's answers, a plan approved or to be
// changed, and the banners' Continue. The offline model tells them apart by how they begin
// (tests/contract/page-messages.json holds them as the page builds them) and answers each.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "provider.h"

namespace vexal::backend::offline {

enum class PageMessage { Prompt, ToolResult, CommandResult, Answers, PlanApproved, PlanChange, Continue };

PageMessage page_message_kind(const TurnMessage& m);

// Writes what a tool's result message ("[MCP Tool Result: NAME]\n" + JSON) says.
using Summarizer = std::function<std::string(const std::string& tool_result_message)>;

// The answer to `last` when the page sent it and it is answered on its own; nothing for a
// prompt, a tool result or a Continue, which go on with the command of the last prompt.
std::optional<std::string> reply_to_page_message(const TurnMessage& last, const Summarizer& summarize);

}  // namespace vexal::backend::offline
