// Our application shell: assembles the host from the application context,
// the facilities, the command handler and the setup hook, and runs the event
// loop. Platform work goes through platform::Ui.
#pragma once

#include "lib/app_context.h"
#include "platform/ui.h"
#include "shell/channel.h"
#include "shell/close_guard.h"
#include "shell/idle_collection.h"
#include "shell/tasks.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace vexal::ide::shell {

class Host;

// One facility of the host (single instance, deep link, shell, file system,
// dialog). Started in the order added, after the core, before the loop runs.
class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string_view name() const = 0;
  // Runs before the display is opened; an exit code ends the process there
  // (a later start that handed its arguments to the running instance).
  virtual std::optional<int> preflight(Host&) { return std::nullopt; }
  // An error text stops the build of the host.
  virtual std::optional<std::string> start(Host&) { return std::nullopt; }
  virtual void on_exit(Host&) {}
};

// Values keyed by type, put once and read afterwards (main thread only).
class StateStore {
 public:
  template <typename T>
  void put(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <typename T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

using InvokeHandler = std::function<bool(InvokeCall&)>;
using SetupHook = std::function<void(Host&)>;

class Host {
 public:
  const AppContext& context() const { return context_; }
  const std::vector<std::string>& args() const { return args_; }
  // The whole command line as started, program path first.
  const std::vector<std::string>& command_line() const { return command_line_; }
  platform::Ui& ui() { return *ui_; }
  platform::Window* window(std::string_view label) { return ui_ ? ui_->find_window(label) : nullptr; }
  StateStore& state() { return state_; }
  const InvokeHandler& invoke_handler() const { return invoke_handler_; }
  bool automation() const { return automation_; }
  Channel& channel() { return *channel_; }
  // A task on the runtime's pool (bounded work in parallel, any order).
  void spawn_task(std::function<void()> task) { tasks_.post(std::move(task)); }
  // A thread of its own, for work that may never end (a shell command).
  void spawn_thread(std::function<void()> task);
  // Writes of the user's files under way; the end of the program waits for them.
  PendingWrites& pending_writes() { return pending_writes_; }
  CloseGuard& close_guard() { return close_guard_; }
  // A chat-history command of the page was served: the session it named
  // (empty: none) and, for a save, whether the page made it while a chain
  // ran. The web engine is asked to collect at the quiet moments this shows
  // (idle_collection.h). Callable from any thread; nothing without a display.
  void chat_command_seen(std::string session, std::optional<bool> streaming);
  template <typename F>
  F* facility() {
    for (auto& f : facilities_)
      if (auto* p = dynamic_cast<F*>(f.get())) return p;
    return nullptr;
  }

  // Runs the event loop until the program ends; returns the exit code.
  int run();

  // A host without a display or windows, for the command bodies in tests.
  static std::unique_ptr<Host> detached(AppContext context);

 private:
  friend class Builder;
  Host() = default;
  void on_ready();

  AppContext context_;
  std::vector<std::string> args_;
  std::vector<std::string> command_line_;
  std::unique_ptr<platform::Ui> ui_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  StateStore state_;
  std::unique_ptr<Channel> channel_;
  TaskPool tasks_;
  PendingWrites pending_writes_;
  CloseGuard close_guard_;
  std::unique_ptr<IdleCollector> idle_collector_;
  bool automation_ = false;
};

struct HostBuild {
  std::unique_ptr<Host> host;
  std::string error;             // set when host is null and no exit code is
  std::optional<int> exit_code;  // the process ends here with this code
};

class Builder {
 public:
  Builder& facility(std::unique_ptr<Facility> facility);
  // The router of the application's commands, and those of its commands whose
  // arguments are read where they run (Channel::defer_arguments).
  Builder& invoke_handler(InvokeHandler handler, std::vector<std::string> deferred_arguments = {});
  Builder& setup(SetupHook hook);
  // The platform to stand on instead of the display's (tests: platform/null).
  Builder& ui(std::unique_ptr<platform::Ui> ui);
  // `argv` without the program name; "--automation" lets a WebDriver session
  // take the window and is not passed on.
  HostBuild build(AppContext context, int argc, char** argv);

 private:
  std::vector<std::unique_ptr<Facility>> facilities_;
  InvokeHandler invoke_handler_;
  std::vector<std::string> deferred_arguments_;
  SetupHook setup_;
  std::unique_ptr<platform::Ui> ui_;
};

// Exits the process: "<message>" on standard error, exit code 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vexal::ide::shell
