// A platform without a display, for unit tests: windows and web views that
// only record what the host asks of them, and the test's own hand on the
// channel (deliver a page's call) and the scheme (request a page file).
// Calls are recorded in one log, in order, as "<window>: <call>" or "ui: <call>".
#pragma once

#include "platform/ui.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexal::ide::platform::null {

class NullUi;

class NullWindow : public Window {
 public:
  NullWindow(NullUi& ui, const WindowOptions& options);
  const std::string& label() const override { return options_.label; }
  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  bool is_maximized() const override { return maximized_; }
  void show_and_focus() override;
  void close() override;
  void toggle_devtools() override;
  bool devtools_open() const override { return devtools_; }
  void start_dragging() override;
  void eval_script(const std::string& script) override;
  std::string page_url() const override { return page_url_; }
  void pick(const PickOptions& options, PickDone done) override;

  const WindowOptions& options() const { return options_; }
  // Where the page is; calls delivered to this window come from it.
  void set_page_url(std::string url) { page_url_ = std::move(url); }
  const std::vector<std::string>& scripts() const { return scripts_; }
  // What the next pick answers (nothing: the user cancelled).
  void answer_picks_with(std::vector<std::string> paths) { pick_answer_ = std::move(paths); }

 private:
  NullUi& ui_;
  WindowOptions options_;
  std::string page_url_;
  bool maximized_ = false, devtools_ = false;
  std::vector<std::string> scripts_;
  std::vector<std::string> pick_answer_;
};

// What one delivered call was answered with; empty until answered.
struct Answer {
  std::optional<std::string> envelope;
  std::optional<std::string> bytes;  // a value sent as bytes (the call asked for them)
};

class NullUi : public Ui {
 public:
  NullUi() = default;
  bool init(int& argc, char**& argv, std::string& error) override;
  void set_scheme_handler(SchemeHandler handler) override { scheme_ = std::move(handler); }
  void set_ipc(std::vector<std::string> scripts, IpcHandler handler) override;
  void set_drop_handler(DropHandler handler) override { drop_ = std::move(handler); }
  void set_close_handler(CloseHandler handler) override { close_ = std::move(handler); }
  void set_page_load_handler(PageLoadHandler handler) override { page_load_ = std::move(handler); }
  void post_to_main(std::function<void()> task) override;
  // Kept until the test runs it (run_timers), whatever the delay.
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void collect_script_garbage() override { record("ui: collect_script_garbage"); }
  void watch_child(int pid) override;
  Window* create_window(const WindowOptions& options, std::string& error) override;
  Window* find_window(std::string_view label) override;
  // Runs `on_ready`, then posted tasks, until quit() or the last window is gone.
  int run(std::function<void()> on_ready) override;
  void quit(int code) override;
  bool shut_down(std::chrono::milliseconds) override {
    record("ui: shut down");
    return true;
  }

  // The test's side.
  const std::vector<std::string>& calls() const { return calls_; }
  void record(std::string call) { calls_.push_back(std::move(call)); }
  const std::vector<std::string>& page_scripts() const { return page_scripts_; }
  // A page's call through the channel, as the web view would hand it over.
  std::shared_ptr<Answer> deliver(Window& window, IpcMessage message);
  std::optional<SchemeResponse> request(std::string_view target) const;
  // Runs what was posted to the main thread so far; returns how many ran.
  size_t run_posted();
  // Runs the delayed tasks posted so far, as if their time had come; returns how many ran.
  size_t run_timers();
  // A close as the window manager asks it: the close handler decides.
  bool request_close(Window& window);
  void drop(Window& window, const std::vector<std::string>& paths);

 private:
  friend class NullWindow;
  void remove_window(const NullWindow* window);

  SchemeHandler scheme_;
  IpcHandler ipc_;
  DropHandler drop_;
  CloseHandler close_;
  PageLoadHandler page_load_;
  std::vector<std::string> page_scripts_;
  std::vector<std::unique_ptr<NullWindow>> windows_;
  std::vector<std::string> calls_;
  std::mutex posted_mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::function<void()>> timers_;
  std::optional<int> quit_code_;
};

}  // namespace vexal::ide::platform::null
