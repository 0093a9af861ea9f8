// One call of the page through the command channel, as the access check, the
// facilities and the router see it.
#pragma once

#include "common/command_result.h"
#include "shell/access.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexal::ide::shell {

class Host;

// Answers the page's pending call exactly once, from any thread: the answer
// is carried to the main thread, and a second answer is dropped.
class Responder {
 public:
  using Deliver = std::function<void(common::CommandResult)>;  // the answer moves along, never copied
  using PostToMain = std::function<void(std::function<void()>)>;
  Responder() = default;
  Responder(Deliver deliver, PostToMain post, std::function<bool()> on_main_thread);
  void operator()(common::CommandResult result) const;
  bool answered() const;

 private:
  struct State {
    Deliver deliver;
    PostToMain post;
    std::function<bool()> on_main;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

struct InvokeCall {
  std::string command;
  bool is_bytes = false;
  nlohmann::json args = nlohmann::json::object();  // the arguments object
  // A command whose arguments are read where it runs (Channel::defer_arguments)
  // gets them as the page's text here, and `args` only from take_args().
  std::string args_text;
  bool args_pending = false;
  std::string bytes;  // a bytes call's payload
  nlohmann::json headers = nlohmann::json::object();
  std::string window_label;
  std::string webview_label;
  std::vector<AccessEntry> entries;  // the grants that let the call through
  Host* host = nullptr;
  Responder respond;
};

// Parses a deferred call's arguments into `args` (once); the error text of
// the channel's own parse when they are not JSON.
std::optional<std::string> take_args(InvokeCall& call);

// {"ok":true,"value":…} / {"ok":false,"error":"…"}
std::string envelope(const common::CommandResult& result);

}  // namespace vexal::ide::shell
