// The channel's order of checks on a host built over the null platform: the
// per-run key, the calling page's origin, the access list, the arguments, then
// dispatch. Each message of the table fails at one stage; the test checks
// which check refused it and that nothing after that stage ran.
#include "lib/app_context.h"
#include "lib/router.h"
#include "platform/null/null_ui.h"
#include "shell/facilities.h"
#include "shell/host.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <thread>

namespace vexal::ide::generated_fixture {
shell::PageFileTable page_file_table();
}

namespace {

using vexal::ide::platform::IpcMessage;
using vexal::ide::platform::null::NullUi;

enum class Stage { Key, Origin, Access, Arguments, Dispatch };

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::Key:
      return "key";
    case Stage::Origin:
      return "origin";
    case Stage::Access:
      return "access list";
    case Stage::Arguments:
      return "arguments";
    case Stage::Dispatch:
      return "dispatch";
  }
  return "?";
}

struct Case {
  const char* name;
  bool right_key;
  const char* page_url;  // where the call comes from
  const char* command;
  const char* args_json;
  Stage refused_at;         // Dispatch: not refused, the command ran
  const char* error;        // the whole error text, or a part of it (contains), or nullptr when it ran
  const char* window_call;  // the window call the command makes when it runs, else nullptr
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char* kApp = "vexal://localhost/";
// 200 nested arrays: past the reader's depth limit.
const std::string kDeepText = std::string(200, '[') + std::string(200, ']');
const char* const kDeep = kDeepText.c_str();
constexpr const char* kKeyText = "the IPC call does not carry this window's key";

// A host as the program builds it, on the null platform, with the router
// wrapped so the test sees which commands reached it, and the file facility.
template <typename Param>
class HostOnNullUi : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    auto ui = std::make_unique<NullUi>();
    ui_ = ui.get();
    vexal::ide::shell::Builder builder;
    builder.ui(std::move(ui))
        .facility(vexal::ide::shell::make_fs_facility())
        .invoke_handler(
            [this](vexal::ide::shell::InvokeCall& call) {
              dispatched_.push_back(call.command);
              return vexal::ide::app_invoke_handler(call);
            },
            vexal::ide::app_deferred_argument_commands());
    char name[] = "vexal-ide";
    char* argv[] = {name, nullptr};
    auto built = builder.build(context(), 1, argv);
    ASSERT_TRUE(built.host) << built.error;
    host_ = std::move(built.host);
    std::string error;
    vexal::ide::platform::WindowOptions options;
    options.label = "main";
    options.url = "/";
    window_ = ui_->create_window(options, error);
    ASSERT_NE(window_, nullptr) << error;
    key_ = page_key();
    calls_before_ = ui_->calls().size();
  }
  // The program's own context: a release build's, as the tests are built.
  virtual vexal::ide::AppContext context() const {
    return vexal::ide::build_app_context(vexal::ide::generated_fixture::page_file_table());
  }

  // Whether a call of a window command from this page runs.
  bool runs_from(const char* page_url) {
    IpcMessage m;
    m.key = key_;
    m.command = "minimize_window";
    m.args_json = "{}";
    m.page_url = page_url;
    auto answer = ui_->deliver(*window_, m);
    return answer->envelope && nlohmann::json::parse(*answer->envelope).at("ok") == true;
  }

  void TearDown() override { host_.reset(); }

  // The key as the page has it: from the channel script the host gave the web view.
  std::string page_key() const {
    const std::string marker = "var key = \"";
    for (const auto& script : ui_->page_scripts()) {
      auto at = script.find(marker);
      if (at == std::string::npos) continue;
      at += marker.size();
      return script.substr(at, script.find('"', at) - at);
    }
    ADD_FAILURE() << "no channel script with a key";
    return {};
  }

  std::vector<std::string> window_calls_since_setup() const {
    std::vector<std::string> out;
    for (size_t i = calls_before_; i < ui_->calls().size(); ++i) out.push_back(ui_->calls()[i]);
    return out;
  }

  vexal::ide::test::TempHome home_;
  NullUi* ui_ = nullptr;
  std::unique_ptr<vexal::ide::shell::Host> host_;
  vexal::ide::platform::Window* window_ = nullptr;
  std::string key_;
  size_t calls_before_ = 0;
  std::vector<std::string> dispatched_;
};

class ChannelOrder : public HostOnNullUi<Case> {};

TEST_P(ChannelOrder, RefusedAtItsStageAndNothingAfterRan) {
  const Case& c = GetParam();
  IpcMessage m;
  m.key = c.right_key ? key_ : std::string(64, '0');
  m.command = c.command;
  m.args_json = c.args_json;
  m.page_url = c.page_url;
  auto answer = ui_->deliver(*window_, m);
  ASSERT_TRUE(answer->envelope.has_value()) << "no answer";
  const auto envelope = nlohmann::json::parse(*answer->envelope);
  const bool ran = c.refused_at == Stage::Dispatch;
  SCOPED_TRACE(std::string("expected stage: ") + stage_name(c.refused_at));

  if (c.error) {
    ASSERT_EQ(envelope.at("ok"), false) << *answer->envelope;
    EXPECT_NE(envelope.at("error").get<std::string>().find(c.error), std::string::npos) << *answer->envelope;
  } else {
    EXPECT_EQ(envelope.at("ok"), true) << *answer->envelope;
  }
  // An app command reaches the router only once every check passed.
  const bool app_command = !std::string_view(c.command).starts_with(vexal::ide::shell::kFacilityCommandPrefix);
  EXPECT_EQ(dispatched_.size(), ran && app_command ? 1u : 0u);
  // The command's window call happens exactly when it ran; a refusal touches no window.
  std::vector<std::string> expected;
  if (ran && c.window_call) expected.push_back(std::string("main: ") + c.window_call);
  EXPECT_EQ(window_calls_since_setup(), expected);
  EXPECT_FALSE(host_->close_guard().guarded("main"));
}

// Each stage's refusal text, checked in this order: the key, the origin and the
// access list (both "not allowed by ACL": the list holds local grants only), the
// arguments' JSON, then the command's own argument check after dispatch.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelOrder,
    ::testing::Values(
        // The key goes first: nothing else about the call matters.
        Case{"wrong_key", false, kApp, "minimize_window", "{}", Stage::Key, kKeyText, "minimize"},
        Case{"wrong_key_foreign_page_bad_json", false, "https://example.com/", "nothing", "{", Stage::Key, kKeyText,
             nullptr},
        // Then the origin: a command the app may call is refused from another page.
        Case{"foreign_origin", true, "https://example.com/", "minimize_window", "{}", Stage::Origin,
             "Command minimize_window not allowed by ACL", "minimize"},
        Case{"foreign_origin_facility", true, "http://localhost:1421/", "plugin:window|minimize", "{}", Stage::Origin,
             "Command plugin:window|minimize not allowed by ACL", "minimize"},
        Case{"lookalike_origin", true, "vexal://localhost.example/", "minimize_window", "{}", Stage::Origin,
             "not allowed by ACL", "minimize"},
        Case{"foreign_origin_bad_json", true, "https://example.com/", "minimize_window", "{", Stage::Origin,
             "Command minimize_window not allowed by ACL", "minimize"},
        // Then the access list: a command no grant reaches.
        Case{"not_granted_facility", true, kApp, "plugin:window|hide", "{}", Stage::Access,
             "Command plugin:window|hide not allowed by ACL", nullptr},
        Case{"unknown_command", true, kApp, "format_disk", "{}", Stage::Access,
             "Command format_disk not allowed by ACL", nullptr},
        Case{"not_granted_bad_json", true, kApp, "plugin:window|hide", "{", Stage::Access, "not allowed by ACL",
             nullptr},
        // Then the arguments' JSON.
        Case{"bad_json", true, kApp, "minimize_window", "{", Stage::Arguments, "line 1", "minimize"},
        Case{"trailing_json", true, kApp, "set_close_guard", R"({"enabled":true} x)", Stage::Arguments, "trailing",
             nullptr},
        Case{"too_deep", true, kApp, "minimize_window", kDeep, Stage::Arguments, "recursion limit", "minimize"},
        // Every check passed: the command runs.
        Case{"app_command_runs", true, kApp, "minimize_window", "{}", Stage::Dispatch, nullptr, "minimize"},
        Case{"facility_command_runs", true, kApp, "plugin:window|start_dragging", "{}", Stage::Dispatch, nullptr,
             "start_dragging"},
        Case{"app_origin_with_query", true, "vexal://localhost/?x=1#y", "toggle_maximize_window", "{}", Stage::Dispatch,
             nullptr, "maximize"},
        // Dispatched, then the command's own argument check refuses: the body does not run.
        Case{"command_argument_check", true, kApp, "set_close_guard", R"({"enabled":"yes"})", Stage::Dispatch,
             "enabled", nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A release build loads no page from elsewhere: it has no development server, and a page of
// the development server's origin is a foreign page to its channel.
TEST_F(ChannelOrder, AReleaseBuildHasNoDevelopmentServer) {
  EXPECT_FALSE(host_->context().config.dev_server.has_value());
  EXPECT_FALSE(runs_from("http://127.0.0.1:1421/"));
  EXPECT_TRUE(runs_from(kApp));
}

// A development build's window loads the page from the development server: calls from that
// origin count as the app's, from no other; its pages get the app's policy with the server's
// reload socket admitted.
class DevelopmentBuild : public ChannelOrder {
 protected:
  vexal::ide::AppContext context() const override {
    vexal::ide::AppContextInputs inputs;
    inputs.development = true;
    return vexal::ide::build_app_context(vexal::ide::generated_fixture::page_file_table(), inputs);
  }
};

TEST_F(DevelopmentBuild, TheDevelopmentServerIsThePagesOriginAndNoOtherIs) {
  const auto& dev = host_->context().config.dev_server;
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->origin, "http://127.0.0.1:1421");
  std::string policy = host_->context().config.csp;
  policy.insert(policy.find("connect-src 'self' ") + 19, "ws://127.0.0.1:1421 ");
  EXPECT_EQ(dev->csp, policy);
  for (const char* url : {"http://127.0.0.1:1421/", "http://127.0.0.1:1421/?x=1#y", kApp})
    EXPECT_TRUE(runs_from(url)) << url;
  for (const char* url : {"http://127.0.0.1:14210/", "http://127.0.0.1:1422/", "http://localhost:1421/",
                          "http://127.0.0.1:1421.example/", "https://example.com/"})
    EXPECT_FALSE(runs_from(url)) << url;
}

// A granted facility command that no facility serves is dispatched and answers "not found".
TEST_F(ChannelOrder, AGrantedCommandNoFacilityServesIsNotFound) {
  IpcMessage m;
  m.key = key_;
  m.command = "plugin:window|title";
  m.args_json = "{}";
  auto answer = ui_->deliver(*window_, m);
  ASSERT_TRUE(answer->envelope);
  EXPECT_EQ(nlohmann::json::parse(*answer->envelope).at("error"), "Command title not found");
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_TRUE(window_calls_since_setup().empty());
}

// A close the page guards goes to the page as an event and the window stays;
// once the guard is off the close goes through.
TEST_F(ChannelOrder, AGuardedCloseAsksThePageFirst) {
  IpcMessage m;
  m.key = key_;
  m.command = "set_close_guard";
  m.args_json = R"({"enabled":true})";
  ASSERT_EQ(nlohmann::json::parse(*ui_->deliver(*window_, m)->envelope).at("ok"), true);
  m.command = "close_window";
  m.args_json = "{}";
  ASSERT_EQ(nlohmann::json::parse(*ui_->deliver(*window_, m)->envelope).at("ok"), true);
  ui_->run_posted();
  ASSERT_NE(ui_->find_window("main"), nullptr);
  EXPECT_EQ(window_calls_since_setup(), (std::vector<std::string>{"main: close", "main: eval_script"}));

  m.command = "set_close_guard";
  m.args_json = R"({"enabled":false})";
  ASSERT_EQ(nlohmann::json::parse(*ui_->deliver(*window_, m)->envelope).at("ok"), true);
  m.command = "close_window";
  m.args_json = "{}";
  ASSERT_EQ(nlohmann::json::parse(*ui_->deliver(*window_, m)->envelope).at("ok"), true);
  ui_->run_posted();
  EXPECT_EQ(ui_->find_window("main"), nullptr);
}

}  // namespace

// Where a command's arguments are read, as the router's table (and the file
// facility) marks it: arguments that are no JSON are refused on the window's
// thread before dispatch, or the call is dispatched and refused where it runs,
// off that thread, its answer carried back through the main loop.
struct ArgumentsCase {
  std::string command;
  bool where_it_runs;
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.command; }

std::vector<ArgumentsCase> arguments_cases() {
  std::vector<ArgumentsCase> out;
  for (const auto& c : vexal::ide::app_commands())
    out.push_back({c.name, c.arguments == vexal::ide::ArgumentsRead::where_it_runs});
  for (const char* name : {"read_dir", "read_text_file", "write_text_file"})
    out.push_back({std::string("plugin:fs|") + name, true});
  out.push_back({"plugin:window|minimize", false});
  return out;
}

class ArgumentsWhereTheyAreRead : public HostOnNullUi<ArgumentsCase> {};

TEST_P(ArgumentsWhereTheyAreRead, BadJsonIsRefusedOnTheMarkedThread) {
  const ArgumentsCase& c = GetParam();
  EXPECT_EQ(host_->channel().arguments_deferred(c.command), c.where_it_runs);
  IpcMessage m;
  m.key = key_;
  m.command = c.command;
  m.args_json = "{";
  m.page_url = kApp;
  auto answer = ui_->deliver(*window_, m);
  if (c.where_it_runs) {
    // Answered from another thread: nothing before the main loop runs what it posted.
    EXPECT_FALSE(answer->envelope) << *answer->envelope;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answer->envelope && std::chrono::steady_clock::now() < give_up) {
      if (ui_->run_posted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(answer->envelope) << "no answer";
  const auto envelope = nlohmann::json::parse(*answer->envelope);
  EXPECT_EQ(envelope.at("ok"), false);
  EXPECT_NE(envelope.at("error").get<std::string>().find("line 1"), std::string::npos) << *answer->envelope;
  const bool app_command = !std::string_view(c.command).starts_with(vexal::ide::shell::kFacilityCommandPrefix);
  EXPECT_EQ(dispatched_.size(), app_command && c.where_it_runs ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ArgumentsWhereTheyAreRead, ::testing::ValuesIn(arguments_cases()),
                         [](const ::testing::TestParamInfo<ArgumentsCase>& info) {
                           std::string name;
                           for (char ch : info.param.command)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// The commands that carry a whole conversation or a file read their arguments
// off the window's thread.
TEST(RouterTable, LargeTextCommandsReadTheirArgumentsWhereTheyRun) {
  std::map<std::string, vexal::ide::ArgumentsRead> table;
  for (const auto& c : vexal::ide::app_commands()) table[c.name] = c.arguments;
  for (const char* name : {"write_chat_history", "read_chat_history", "write_workspace_file", "read_workspace_file"})
    EXPECT_EQ(table.at(name), vexal::ide::ArgumentsRead::where_it_runs) << name;
}
