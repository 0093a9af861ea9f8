// The windowing and web-view platform the host stands on: one native event
// loop, top-level windows that each hold one web view, and the app's own URI
// scheme served from memory. Linux: GTK 3 + WebKitGTK (linux/gtk_ui.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexal::ide::platform {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
};

// Given the request's path with query ("/index.html?x"); nothing means not found.
// It runs on a worker thread (answers are made away from the window's loop), so
// it may only read what does not change while the program runs.
using SchemeHandler = std::function<std::optional<SchemeResponse>(std::string_view target)>;

// Where the page posts the calls that carry bytes or ask for them, on the app's
// own scheme: a request body crosses the window's thread as one block of
// memory, where a script message's text is converted there character by
// character. Headers: X-Vexal-Key, X-Vexal-Command (percent-encoded),
// X-Vexal-Call ("bytes": the body is the payload, X-Vexal-Headers its headers'
// JSON, percent-encoded; "args": the body is the arguments' JSON), and
// X-Vexal-Answer: bytes. The answer is the envelope (application/json) or
// the value's JSON text (application/octet-stream).
inline constexpr std::string_view kChannelRequestPath = "/.vexal-channel";

// One call of the page through the command channel.
struct IpcMessage {
  std::string key;  // the per-run key the page's channel object carries
  std::string command;
  bool is_bytes = false;
  std::string args_json;     // the arguments as JSON text (not bytes)
  std::string bytes;         // the raw payload (bytes)
  std::string headers_json;  // headers of a bytes call, as JSON text
  std::string page_url;      // the main frame's address when the call arrived
  // The page asked for a successful answer's value as the UTF-8 bytes of its
  // JSON text: a large value then crosses without a text conversion.
  bool answer_bytes = false;
};

// Answers one call exactly once with the envelope's JSON text. Main thread only.
class IpcReply {
 public:
  virtual ~IpcReply() = default;
  virtual void send(const std::string& envelope_json) = 0;
  // A successful answer's value, as the UTF-8 bytes of its JSON text.
  virtual void send_bytes(std::string value_json) = 0;
};

class Window;
using IpcHandler = std::function<void(Window&, IpcMessage, std::unique_ptr<IpcReply>)>;

struct UiOptions {
  std::string program_name;      // process and window-class name ("vexal-ide")
  std::string application_name;  // what automation reports as the browser name
  std::string application_version;
  std::string scheme;          // "vexal"; pages live at <scheme>://localhost
  std::string storage_folder;  // folder name under the user's data and cache folders
  bool automation = false;     // allow a WebDriver session to take the web view
  // A development build's pages come from the page's development server instead: its
  // origin, and the policy each of its pages gets (the host does not serve them).
  std::string dev_origin;
  std::string dev_csp;
};

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;  // a path under the pages' origin ("/")
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool devtools = true;
  std::span<const std::uint8_t> icon_rgba;  // width*height*4 bytes, or empty
  int icon_width = 0, icon_height = 0;
};

// What the native file picker is asked for.
struct PickOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  // Filters: a name and its extensions without the dot ("txt").
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};
// The picked paths; empty when the user cancelled.
using PickDone = std::function<void(std::vector<std::string>)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool is_maximized() const = 0;
  virtual void show_and_focus() = 0;
  virtual void close() = 0;  // queued: the window goes away after the caller returns
  virtual void toggle_devtools() = 0;
  virtual bool devtools_open() const = 0;
  // Lets the window manager move the window with the pointer (title-bar drag).
  virtual void start_dragging() = 0;
  // Runs a script in the page's main frame (events to the page).
  virtual void eval_script(const std::string& script) = 0;
  virtual std::string page_url() const = 0;
  // Shows the native picker over this window without blocking the loop;
  // `done` runs on the main thread once it is closed.
  virtual void pick(const PickOptions& options, PickDone done) = 0;
};

// Files and folders dropped onto a window (local paths).
using DropHandler = std::function<void(Window&, const std::vector<std::string>& paths)>;
// Asked before a window closes (its close(), Alt+F4, the window manager):
// true lets it close, false keeps it open.
using CloseHandler = std::function<bool(Window&)>;
// A window's page begins to load (a new document: the first load, a reload).
using PageLoadHandler = std::function<void(Window&)>;

class Ui {
 public:
  virtual ~Ui() = default;
  // Connects to the display; false with a reason when there is none.
  virtual bool init(int& argc, char**& argv, std::string& error) = 0;
  virtual void set_scheme_handler(SchemeHandler handler) = 0;
  // The channel: `scripts` run at document start in the top frame of every
  // page, and calls of the page reach `handler` on the main thread.
  virtual void set_ipc(std::vector<std::string> scripts, IpcHandler handler) = 0;
  // Called when files are dropped onto a window (the page stays where it is).
  virtual void set_drop_handler(DropHandler handler) = 0;
  virtual void set_close_handler(CloseHandler handler) = 0;
  virtual void set_page_load_handler(PageLoadHandler handler) = 0;
  // Runs `task` on the main thread soon; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delay` has passed. Main thread only.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Asks the web engine to collect its pages' unreachable script objects now:
  // a full collection in each web process, whose own can wait for minutes.
  virtual void collect_script_garbage() = 0;
  // Reaps a child process when it ends, without blocking anything.
  virtual void watch_child(int pid) = 0;
  virtual Window* create_window(const WindowOptions& options, std::string& error) = 0;
  virtual Window* find_window(std::string_view label) = 0;
  // Runs the loop; `on_ready` runs once on its first ready event. Returns the
  // exit code: 0 once the last window is gone, or what quit() asked.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void quit(int code) = 0;
  // After run(): lets the engine end what it still holds (the pages' local
  // storage reaches the disk) and waits for its processes to end, at most
  // `limit`. False when they were still running at the limit.
  virtual bool shut_down(std::chrono::milliseconds limit) = 0;
};

std::unique_ptr<Ui> make_ui(UiOptions options);

// Opens a URL with the user's default handler (the system browser for https).
bool open_with_default_handler(const std::string& uri, std::string& error);

}  // namespace vexal::ide::platform
