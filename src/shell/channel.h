// The page-to-native command channel: the page's channel object (a script at
// document start, top frame only), and the path of each call: the per-run key
// and the calling page's origin, the access check, then a facility or the router.
#pragma once

#include "platform/ui.h"
#include "shell/fs_scope.h"
#include "shell/invoke.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::ide::shell {

class Host;

// A facility's page commands, called as "plugin:<facility>|<command>" (kFacilityCommandPrefix):
// true when it knows the command (it then answers). The core's window, webview and event
// commands register the same way.
using FacilityCommands = std::function<bool(const std::string& command, InvokeCall& call)>;

class Channel {
 public:
  explicit Channel(Host& host);
  std::vector<std::string> page_scripts() const;
  // `deferred`: the facility's commands whose arguments are read where they
  // run (as for defer_arguments).
  void register_facility(std::string facility, FacilityCommands commands,
                         const std::vector<std::string>& deferred = {});
  // Adds commands whose arguments are parsed where they run, not on the
  // window's thread: those that take large texts (a whole conversation, a file).
  void defer_arguments(const std::vector<std::string>& commands);
  bool arguments_deferred(std::string_view command) const { return deferred_.contains(command); }
  // The calling page, on the main thread.
  void on_message(platform::Window& window, platform::IpcMessage message, std::unique_ptr<platform::IpcReply> reply);
  // Sends an event to every listener of the page in `window`.
  void emit(platform::Window& window, const std::string& event, const nlohmann::json& payload);

  FsScope& runtime_fs_scope() { return runtime_fs_; }
  const FsScope& list_fs_scope() const { return list_fs_; }

 private:
  Host& host_;
  std::string key_;
  std::map<std::string, FacilityCommands> facilities_;
  std::set<std::string, std::less<>> deferred_;
  FsScope list_fs_;
  FsScope runtime_fs_;
};

// Lone UTF-16 surrogate escapes (\ud800 without its pair, or a lone \udc00)
// become \ufffd, so one broken character does not refuse the whole call.
std::string replace_lone_surrogate_escapes(std::string_view json_text);

// The script that defines the page's channel object.
// `origin` is the app's own: a page there posts its large calls to the app's scheme.
std::string channel_script(const std::string& key, const std::string& window_label, const std::string& origin);

}  // namespace vexal::ide::shell
