/*
 * Registers three groups of page commands with the channel: window, webview and event. Each
 * handler returns false, without answering, for a name it does not know, and true once it has
 * answered through the call. Window commands go through one table and share a lookup that lets the
 * page name another window, while the webview command acts on the calling window only. The event
 * commands check their arguments and answer, and keep nothing here.
 */
#include "shell/core_commands.h"

#include "shell/args.h"
#include "shell/host.h"

namespace vexal::ide::shell {
namespace {

// The window a command names by "label", else the calling one.
platform::Window* target_window(InvokeCall& call) {
  std::string label = call.window_label;
  if (call.args.is_object()) {
    auto it = call.args.find("label");
    // A label that is absent or not a string leaves the calling window as the target; a string for
    // which the host has no window ends as a failure in window_commands.
    if (it != call.args.end() && it->is_string()) label = it->get<std::string>();
  }
  return call.host->window(label);
}

bool window_commands(const std::string& name, InvokeCall& call) {
  using Fn = void (*)(platform::Window&, InvokeCall&);
  static const std::map<std::string, Fn> table{
      {"minimize",
       [](platform::Window& w, InvokeCall& c) { w.minimize(), c.respond(common::CommandResult::null_value()); }},
      {"toggle_maximize",
       [](platform::Window& w, InvokeCall& c) {
         w.is_maximized() ? w.unmaximize() : w.maximize();
         c.respond(common::CommandResult::null_value());
       }},
      {"internal_toggle_maximize",
       [](platform::Window& w, InvokeCall& c) {
         w.is_maximized() ? w.unmaximize() : w.maximize();
         c.respond(common::CommandResult::null_value());
       }},
      {"close",
       [](platform::Window& w, InvokeCall& c) {
         // The answer goes out before the close, since the window being closed may hold the page
         // that waits for it.
         c.respond(common::CommandResult::null_value());
         w.close();
       }},
      {"start_dragging",
       [](platform::Window& w, InvokeCall& c) { w.start_dragging(), c.respond(common::CommandResult::null_value()); }},
  };
  // The name is looked up before the window, so an unknown command returns false unanswered even
  // when the label is bad too.
  auto it = table.find(name);
  if (it == table.end()) return false;
  platform::Window* w = target_window(call);
  if (!w) {
    call.respond(common::CommandResult::failure("window not found"));
    return true;
  }
  it->second(*w, call);
  return true;
}

}  // namespace

// The shell's own commands that the page uses. Others that the access list
// grants (app information, window queries, menus, trays, images, paths,
// emitting events) are not built: they answer "Command <name> not found".
void register_core_commands(Host&, Channel& channel) {
  channel.register_facility("window", window_commands);
  channel.register_facility("webview", [](const std::string& name, InvokeCall& call) {
    if (name != "internal_toggle_devtools") return false;
    if (auto* w = call.host->window(call.window_label)) w->toggle_devtools();
    call.respond(common::CommandResult::null_value());
    return true;
  });
  channel.register_facility("event", [](const std::string& name, InvokeCall& call) {
    ArgReader args(call);
    std::string event;
    if (name == "listen") {
      // The answer is the page's own handler value echoed as JSON: handler 7 gives 7.
      nlohmann::json handler;
      if (args.string("event", event) && args.any("handler", handler))
        call.respond(common::CommandResult::success(handler.dump()));
      else
        call.respond(common::CommandResult::failure(args.error()));
      return true;
    }
    if (name == "unlisten") {
      if (args.string("event", event))
        call.respond(common::CommandResult::null_value());
      else
        call.respond(common::CommandResult::failure(args.error()));
      return true;
    }
    return false;
  });
}

}  // namespace vexal::ide::shell
