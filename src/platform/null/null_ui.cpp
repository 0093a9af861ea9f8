/*
 * Plays the part of a user interface by logging calls and holding tasks in queues until run,
 * run_posted or run_timers takes them out. Windows keep a reference to the NullUi that owns them;
 * their close and pick only post a task, so the effect comes after the caller returns.
 * posted_mutex_ guards the posted tasks and the quit code, while the log, the handlers and the
 * timers are used without it.
 */
#include "platform/null/null_ui.h"

#include <algorithm>

namespace vexal::ide::platform::null {

NullWindow::NullWindow(NullUi& ui, const WindowOptions& options) : ui_(ui), options_(options) {
  page_url_ = "vexal://localhost" + (options.url.starts_with('/') ? options.url : "/" + options.url);
}

void NullWindow::minimize() { ui_.record(label() + ": minimize"); }

void NullWindow::maximize() {
  ui_.record(label() + ": maximize");
  maximized_ = true;
}

void NullWindow::unmaximize() {
  ui_.record(label() + ": unmaximize");
  maximized_ = false;
}

void NullWindow::show_and_focus() { ui_.record(label() + ": show_and_focus"); }

void NullWindow::close() {
  ui_.record(label() + ": close");
  // As on a desktop: the window goes after the caller returns, if the close handler lets it.
  ui_.post_to_main([ui = &ui_, self = this] { ui->request_close(*self); });
}

void NullWindow::toggle_devtools() {
  ui_.record(label() + ": toggle_devtools");
  devtools_ = !devtools_;
}

void NullWindow::start_dragging() { ui_.record(label() + ": start_dragging"); }

void NullWindow::eval_script(const std::string& script) {
  ui_.record(label() + ": eval_script");
  scripts_.push_back(script);
}

void NullWindow::pick(const PickOptions& options, PickDone done) {
  ui_.record(label() + ": pick " + (options.directory ? "directory" : "file"));
  // The answer is copied now, so a later answer_picks_with changes only later picks. It is not
  // used up and serves again until replaced.
  ui_.post_to_main([done = std::move(done), paths = pick_answer_] { done(paths); });
}

bool NullUi::init(int&, char**&, std::string&) {
  record("ui: init");
  return true;
}

void NullUi::set_ipc(std::vector<std::string> scripts, IpcHandler handler) {
  page_scripts_ = std::move(scripts);
  ipc_ = std::move(handler);
}

void NullUi::post_to_main(std::function<void()> task) {
  std::lock_guard lock(posted_mutex_);
  posted_.push_back(std::move(task));
  posted_cv_.notify_all();
}

void NullUi::watch_child(int pid) { record("ui: watch_child " + std::to_string(pid)); }

Window* NullUi::create_window(const WindowOptions& options, std::string& error) {
  // A repeated label is refused before anything is logged or created, because find_window returns
  // the first match.
  if (find_window(options.label)) {
    error = "a window labelled \"" + options.label + "\" already exists";
    return nullptr;
  }
  record("ui: create_window " + options.label);
  windows_.push_back(std::make_unique<NullWindow>(*this, options));
  // The window is already in the list, so the handler can find it by label, though create_window
  // has not returned yet.
  if (page_load_) page_load_(*windows_.back());
  return windows_.back().get();
}

Window* NullUi::find_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

int NullUi::run(std::function<void()> on_ready) {
  record("ui: run");
  if (on_ready) on_ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(posted_mutex_);
      posted_cv_.wait(lock, [&] { return quit_code_ || windows_.empty() || !posted_.empty(); });
      // Quitting goes before waiting tasks, which stay in the queue. Without it, posted tasks
      // still run after the last window has gone, and only then does run return 0.
      if (quit_code_) return *quit_code_;
      if (posted_.empty()) return 0;  // the last window is gone
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    // The lock is released by now, because a task may call post_to_main or quit, which take the
    // same mutex.
    task();
  }
}

void NullUi::quit(int code) {
  std::lock_guard lock(posted_mutex_);
  quit_code_ = code;
  posted_cv_.notify_all();
}

std::shared_ptr<Answer> NullUi::deliver(Window& window, IpcMessage message) {
  class Reply : public IpcReply {
   public:
    explicit Reply(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
    void send(const std::string& envelope_json) override { answer_->envelope = envelope_json; }
    void send_bytes(std::string value_json) override { answer_->bytes = std::move(value_json); }

   private:
    std::shared_ptr<Answer> answer_;
  };
  // Shared with the Reply, so a handler may keep the reply and answer after deliver has returned;
  // the caller then sees the answer appear here.
  auto answer = std::make_shared<Answer>();
  if (message.page_url.empty()) message.page_url = window.page_url();
  if (ipc_) ipc_(window, std::move(message), std::make_unique<Reply>(answer));
  return answer;
}

std::optional<SchemeResponse> NullUi::request(std::string_view target) const {
  return scheme_ ? scheme_(target) : std::nullopt;
}

size_t NullUi::run_posted() {
  // A task posted by a running task is run and counted in the same call.
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

void NullUi::post_after(std::chrono::milliseconds, std::function<void()> task) { timers_.push_back(std::move(task)); }

size_t NullUi::run_timers() {
  std::vector<std::function<void()>> due;
  // The list is emptied first, so a timer set by one of these tasks waits for the next call and
  // does not disturb the loop.
  due.swap(timers_);
  for (auto& task : due) task();
  return due.size();
}

bool NullUi::request_close(Window& window) {
  // Without a close handler the window always goes. After a true result the reference to it is no
  // longer valid.
  if (close_ && !close_(window)) return false;
  remove_window(static_cast<const NullWindow*>(&window));
  return true;
}

void NullUi::drop(Window& window, const std::vector<std::string>& paths) {
  if (drop_) drop_(window, paths);
}

void NullUi::remove_window(const NullWindow* window) {
  // The label is read before the erase below destroys the window.
  record("ui: window gone " + window->label());
  std::erase_if(windows_, [&](const auto& w) { return w.get() == window; });
  // Wakes run, which then sees whether the list of windows is empty.
  std::lock_guard lock(posted_mutex_);
  posted_cv_.notify_all();
}

}  // namespace vexal::ide::platform::null
