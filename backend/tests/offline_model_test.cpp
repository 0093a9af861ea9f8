/*
 * Checks the offline model's answers by building a conversation, passing it to
 * OfflineModel::answer and looking at the text, ending, error or reasoning that comes back. Small
 * helpers build the turn and the tool-result message, and a regex-based parser plays the page's
 * part by reading a tool call out of an answer. The first test checks that parser alone against
 * contract cases, because later tests rely on it to tell whether a call was made. Conversations of
 * several steps are replayed by appending the answers and results to the message list and asking
 * again. Some expectations come from JSON contract files, the rest are written in the tests.
 */
#include <gtest/gtest.h>

#include <regex>

#include "offline_model.h"
#include "test_support.h"

using namespace vexal;
using namespace vexal::backend;

namespace {

// The page's tool-call grammar: the first <mcp_call tool="NAME">BODY</mcp_call>, body as JSON.
struct ParsedCall {
  std::string tool;
  // Holds an empty object when the tag's body is blank.
  Json args;
};
// Gives nullopt both when there is no complete tag and when the body is not valid JSON, so a test
// expecting no call cannot tell the two apart.
std::optional<ParsedCall> parse_tool_call(const std::string& text) {
  // The body is matched lazily, so it stops at the first closing tag when a text holds several
  // calls. [\s\S] is used because a dot does not match line breaks in this regex grammar, and a
  // JSON body may span lines.
  static const std::regex kPattern(R"re(<mcp_call tool="([^"]*)">([\s\S]*?)</mcp_call>)re");
  std::smatch m;
  if (!std::regex_search(text, m, kPattern)) return std::nullopt;
  std::string body = trim_ascii(m[2].str());
  // With exceptions turned off, a bad body comes back as a discarded value, which the next line
  // tests.
  Json args = Json::parse(body.empty() ? "{}" : body, nullptr, false);
  if (args.is_discarded()) return std::nullopt;  // the offline model always writes valid JSON
  return ParsedCall{m[1].str(), args};
}

// Builds a turn with a fixed project path, which the approval test later expects as the command's
// cwd. With no tools given, the session's tool list is an empty array.
TurnInput turn(std::vector<TurnMessage> msgs, Json tools = Json::array()) {
  TurnInput in;
  in.messages = std::move(msgs);
  in.ctx.tools = std::move(tools);
  in.ctx.project_path = "/work/proj";
  return in;
}

// Puts the header on its own line with the JSON after it. Tests that need a body dump_json could
// not produce write this header by hand instead.
std::string result_message(const std::string& tool, const Json& result) {
  return "[MCP Tool Result: " + tool + "]\n" + dump_json(result);
}

}  // namespace

TEST(OfflineModel, ReadsToolCallsAsThePageDoes) {
  const Json cases = test::contract("mcp-call-tags.json")["cases"];
  // An empty case list would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto text = c["text"].get<std::string>();
    SCOPED_TRACE(text);
    auto call = parse_tool_call(text);
    if (c["call"].is_null()) {
      EXPECT_FALSE(call.has_value());
      // A null call has no tool or args to compare, so the case ends here.
      continue;
    }
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->tool, c["call"]["tool"].get<std::string>());
    EXPECT_EQ(call->args, c["call"]["args"]);
  }
}

TEST(OfflineModel, CommandsEmitToolCallsThePageParses) {
  const Json cases = test::contract("offline-model-commands.json")["cases"];
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto prompt = c["prompt"].get<std::string>();
    SCOPED_TRACE(prompt);
    auto a = OfflineModel::answer(turn({{"user", prompt}}));
    auto call = parse_tool_call(a.text);
    ASSERT_TRUE(call.has_value()) << a.text;
    EXPECT_EQ(call->tool, c["tool"].get<std::string>());
    EXPECT_EQ(call->args, c["args"]);
    EXPECT_EQ(a.end, OfflineAnswer::End::Done);
  }
}

// Which command answers: a command that needs words after it is none without them, and after a
// tool's result only a command that takes tool steps goes on (the others' prompt is done).
TEST(OfflineModel, TheFirstWordPicksTheCommand) {
  // A result with no entries, shared by the cases below that continue after a tool step. Its
  // summary is the string on the next line.
  const std::string listed = result_message("list_directory", {{"entries", Json::array()}, {"path", "."}});
  const std::string summary = "The folder `.` holds 0 entries.\n";
  struct Case {
    std::vector<TurnMessage> msgs;
    std::string starts;  // what the answer begins with
  };
  const std::string help = "Offline model (no model provider is configured). You wrote:";
  // A one-message case shows how the prompt is read, and a three-message case shows what follows a
  // tool result. With "loop 2" one result is already in the history, so the answer is the summary
  // followed by step 2 of 2; the other prompts get the summary.
  const Case cases[] = {
      {{{"user", "READ a.txt"}}, "Offline model: reading `a.txt`."},
      {{{"user", "$ls -l"}}, "Offline model: running `ls -l`."},
      {{{"user", "list"}}, "Offline model: listing `.`."},
      {{{"user", "read"}}, help},
      {{{"user", "approve"}}, help},
      {{{"user", "run   "}}, help},
      {{{"user", "plans"}}, help},
      {{{"user", "ask"}, {"assistant", "x"}, {"user", listed}}, summary},
      {{{"user", "read"}, {"assistant", "x"}, {"user", listed}}, summary},
      {{{"user", "hello"}, {"assistant", "x"}, {"user", listed}}, summary},
      {{{"user", "cat a.txt"}, {"assistant", "x"}, {"user", listed}}, summary},
      {{{"user", "loop 2"}, {"assistant", "x"}, {"user", listed}}, summary + "\n\nOffline model: step 2 of 2."},
  };
  for (const auto& c : cases) {
    // The message count is part of the trace because "read" appears both alone and with a result
    // after it.
    SCOPED_TRACE(c.msgs.front().content + " / " + std::to_string(c.msgs.size()));
    auto a = OfflineModel::answer(turn(c.msgs));
    EXPECT_EQ(a.text.substr(0, c.starts.size()), c.starts) << a.text;
    EXPECT_EQ(a.end, OfflineAnswer::End::Done);
  }
}

TEST(OfflineModel, UsesTheSessionsNameForABuiltInTool) {
  Json only_mcp = Json::array({{{"name", "fs__read_file"}}, {{"name", "fs__list_directory"}}});
  Json with_builtin = Json::array({{{"name", "fs__list_directory"}}, {{"name", "list_directory"}}});
  Json unrelated = Json::array({{{"name", "weather"}}});
  // The plain name is expected when the list is empty or has no match, and also when both forms
  // are listed, even with the prefixed one first. The prefixed name is expected only where it is
  // the sole match.
  struct Case {
    Json tools;
    std::string expected;
  } cases[] = {{Json::array(), "list_directory"},
               {only_mcp, "fs__list_directory"},
               {with_builtin, "list_directory"},
               {unrelated, "list_directory"}};
  for (auto& c : cases) {
    auto call = parse_tool_call(OfflineModel::answer(turn({{"user", "ls"}}, c.tools)).text);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->tool, c.expected) << c.tools.dump();
  }
}

TEST(OfflineModel, ToolResultGetsASummaryAndNoFurtherCall) {
  struct Case {
    Json result;
    std::string expect;
  } cases[] = {
      {{{"entries",
         Json::array({{{"isDirectory", true}, {"name", "src"}}, {{"isDirectory", false}, {"name", "a.txt"}}})},
        {"path", "."}},
       "- src/"},
      {{{"content", "line1\nline2\n"}, {"path", "a.txt"}}, "line1\nline2"},
      {{{"command", "ls"}, {"exitCode", 2}, {"stderr", "boom"}, {"stdout", ""}, {"success", false}}, "exit code 2"},
      {{{"error", "Path not found"}, {"success", false}}, "The tool failed: Path not found"},
      {{{"bytes", 12}, {"path", "b.txt"}, {"success", true}}, "Wrote 12 bytes"},
  };
  for (auto& c : cases) {
    // The history names list_directory in every case, whatever the result holds, so the expected
    // summaries can differ only through the result's own members.
    auto a = OfflineModel::answer(turn({{"user", "ls"},
                                        {"assistant", "<mcp_call tool=\"list_directory\">{}</mcp_call>"},
                                        {"user", result_message("list_directory", c.result)}}));
    EXPECT_NE(a.text.find(c.expect), std::string::npos) << a.text;
    EXPECT_FALSE(parse_tool_call(a.text)) << a.text;
  }
}

// A tool result passes through from any MCP server: members of other types, numbers out of
// range and nesting past what the writer can take get a summary, never an exception or a crash.
TEST(OfflineModel, ToolResultOfAnyShapeGetsASummary) {
  // 200,000 lists inside one another, used below as the error member of a result.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Bodies are raw text so that odd numbers and deep nesting reach the model unchanged. An exit
  // code out of range shows as "?", and a success of "no" is not taken as a failure because it is
  // not a boolean. A folder path of the wrong type falls back to ".", while a file path of the
  // wrong type is shown empty.
  struct Case {
    std::string body, expect;
  } cases[] = {
      {R"({"command":"make","exitCode":5555555555555555555555555550000000000000000000000000000845323886})",
       "ended with exit code ?."},
      {R"({"command":["ls"],"exitCode":1,"stdout":7})", "The command `` ended with exit code 1."},
      {R"({"command":"ls","exitCode":-3})", "exit code -3."},
      {R"({"success":"no","error":"x"})", "answered"},
      {R"({"success":false,"error":{"code":1}})", "The tool failed: {\"code\":1}"},
      {R"({"entries":[{"name":5,"isDirectory":"yes"},{"name":"a","isDirectory":true}],"path":7})",
       "The folder `.` holds 2 entries:\n\n- \n- a/"},
      {R"({"content":"x","path":null})", "The file ``"},
      {R"({"bytes":3,"path":{}})", "Wrote 3 bytes to ``."},
      {R"({"success":false,"error":)" + deep + "}", "answered"},
  };
  for (const auto& c : cases) {
    // Cut short because the deepest body is over 400,000 characters long.
    SCOPED_TRACE(c.body.substr(0, 120));
    OfflineAnswer a;
    ASSERT_NO_THROW(a = OfflineModel::answer(turn({{"user", "ls"},
                                                   {"assistant", "<mcp_call tool=\"run\">{}</mcp_call>"},
                                                   {"user", "[MCP Tool Result: run]\n" + c.body}})));
    EXPECT_NE(a.text.find(c.expect), std::string::npos) << a.text.substr(0, 300);
  }
  // A tool list whose names are not all text still names the built-in tools.
  Json tools = Json::array({{{"name", 5}}, {{"name", "srv__list_directory"}}});
  // Declared outside the macro so the answer can still be read after the no-throw check. The
  // number used as a name must be passed over for the second tool to be found.
  OfflineAnswer a;
  ASSERT_NO_THROW(a = OfflineModel::answer(turn({{"user", "ls"}}, tools)));
  EXPECT_NE(a.text.find("srv__list_directory"), std::string::npos) << a.text;
}

// Replays 30 steps as 12 + 12 + 6. The third chain makes six calls, then gets an answer without
// one, which ends both loops.
TEST(OfflineModel, LoopRunsTwelveStepsPerChainAcrossContinue) {
  // The page's loop: at most 12 tool calls per chain, then "Continue with the next steps.".
  std::vector<TurnMessage> msgs{{"user", "loop 30"}};
  std::vector<int> per_chain;
  // Four chains are one more than needed, so a model that never stopped would give a fourth entry
  // and fail the comparison instead of looping forever.
  for (int chain = 0; chain < 4; ++chain) {
    int calls = 0;
    for (int depth = 0; depth < 12; ++depth) {
      auto a = OfflineModel::answer(turn(msgs));
      // Appended before the call is looked for, so the history also keeps an answer that makes no
      // call.
      msgs.push_back({"assistant", a.text});
      auto call = parse_tool_call(a.text);
      if (!call) break;
      ++calls;
      msgs.push_back({"user", result_message(call->tool, {{"entries", Json::array()}, {"path", "."}})});
    }
    per_chain.push_back(calls);
    if (calls < 12) break;
    // The step count must carry on past this message. If it started again here, each later chain
    // would reach twelve.
    msgs.push_back({"user", "Continue with the next steps."});
  }
  EXPECT_EQ(per_chain, (std::vector<int>{12, 12, 6}));
}

TEST(OfflineModel, ApprovalBlocksFollowTheTagGrammar) {
  auto ask = OfflineModel::answer(turn({{"user", "ask"}})).text;
  EXPECT_TRUE(std::regex_search(
      ask,
      std::regex(
          R"(<questions>[\s\S]*<question [^>]*prompt="[^"]+"[^>]*>[\s\S]*<option>[^<]+</option>[\s\S]*</question>[\s\S]*</questions>)")));
  auto cmd = OfflineModel::answer(turn({{"user", "approve npm run build"}})).text;
  // The cwd is the project path set by turn().
  EXPECT_NE(cmd.find("<command cwd=\"/work/proj\">npm run build</command>"), std::string::npos) << cmd;
  auto plan = OfflineModel::answer(turn({{"user", "plan"}})).text;
  // Title before summary, and one step per line.
  EXPECT_TRUE(std::regex_search(
      plan, std::regex(R"(<plan\s+title="[^"]+"\s+summary="[^"]+">\n(<step title="[^"]+"[^\n]*/>\n)+</plan>)")))
      << plan;
  // An approval block must not also read as a tool call.
  for (auto* t : {&ask, &cmd, &plan}) EXPECT_FALSE(parse_tool_call(*t));
  // The chat's reply to an approved plan is acknowledged, not answered with the plan again.
  auto approved = OfflineModel::answer(turn({{"user", "Plan approved. Please proceed with execution."}})).text;
  EXPECT_EQ(approved.find("<plan"), std::string::npos) << approved;
  EXPECT_NE(approved.find("the plan is approved"), std::string::npos) << approved;
}

// Every message the page sends, as the page builds it, gets an answer of its own, never the help text.
TEST(OfflineModel, AnswersEveryMessageThePageSends) {
  const Json cases = test::contract("page-messages.json")["cases"];
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto after = c["after"].get<std::string>();
    const auto message = c["message"].get<std::string>();
    SCOPED_TRACE(c["kind"].get<std::string>() + ": " + message);
    // The earlier answer comes from the model itself, so the page's message follows a history the
    // model would really have produced.
    const auto earlier = OfflineModel::answer(turn({{"user", after}})).text;
    auto a = OfflineModel::answer(turn({{"user", after}, {"assistant", earlier}, {"user", message}}));
    EXPECT_NE(a.text.find(c["answer"].get<std::string>()), std::string::npos) << a.text;
    EXPECT_EQ(a.text.find("I follow these commands"), std::string::npos) << a.text;
    EXPECT_EQ(a.end, OfflineAnswer::End::Done);
    auto call = parse_tool_call(a.text);
    if (c["call"].is_null()) {
      EXPECT_FALSE(call.has_value()) << a.text;
    } else {
      ASSERT_TRUE(call.has_value()) << a.text;
      EXPECT_EQ(call->tool, c["call"].get<std::string>());
    }
  }
}

TEST(OfflineModel, EndingsAndHonesty) {
  auto fail = OfflineModel::answer(turn({{"user", "fail"}}));
  EXPECT_EQ(fail.end, OfflineAnswer::End::Error);
  EXPECT_EQ(fail.error, "Offline model: simulated failure.");
  EXPECT_EQ(OfflineModel::answer(turn({{"user", "cut"}})).end, OfflineAnswer::End::Cut);
  auto other = OfflineModel::answer(turn({{"user", "What is 2+2?"}}));
  EXPECT_NE(other.text.find("Offline model (no model provider is configured)"), std::string::npos);
  EXPECT_NE(other.text.find("What is 2+2?"), std::string::npos);
  EXPECT_EQ(other.text, OfflineModel::answer(turn({{"user", "What is 2+2?"}})).text);  // deterministic
  auto md = OfflineModel::answer(turn({{"user", "markdown"}})).text;
  // Covers a table, fenced code in three languages and text outside ASCII.
  for (auto* part : {"|---|", "```python", "```typescript", "```rust", "日本語", "🚀"})
    EXPECT_NE(md.find(part), std::string::npos) << part;
  // The same prompt is asked with and without the thinking level, so the reasoning can only come
  // from that setting.
  TurnInput high = turn({{"user", "hi"}});
  high.thinking = "high";
  EXPECT_FALSE(OfflineModel::answer(high).reasoning.empty());
  EXPECT_TRUE(OfflineModel::answer(turn({{"user", "hi"}})).reasoning.empty());
}
