// GTK 3 + WebKitGTK 4.1 implementation of the window and web-view platform: the loop and the
// life of windows. The rest lives beside it (gtk_internal.h names the files).
#include <gdk/gdkkeysyms.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/linux/gtk_internal.h"
#include "platform/linux/web_extension.h"

namespace vexal::ide::platform {
namespace gtk {

bool GtkUi::init(int& argc, char**& argv, std::string& error) {
  g_set_prgname(options_.program_name.c_str());
  g_set_application_name(options_.application_name.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    error = std::string("cannot open display: ") + (display ? display : "");
    return false;
  }
  // Local storage and the rest of the page's data persist under
  // $XDG_DATA_HOME/<folder>/ (GLib falls back to ~/.local/share).
  OwnedText data_dir(g_build_filename(g_get_user_data_dir(), options_.storage_folder.c_str(), nullptr));
  OwnedText cache_dir(g_build_filename(g_get_user_cache_dir(), options_.storage_folder.c_str(), nullptr));
  Owned<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* context = context_.get();
  webkit_web_context_register_uri_scheme(context, options_.scheme.c_str(), &GtkUi::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(&GtkUi::on_download_started), this);
  // The extension that runs the collections the host asks for, beside the program.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) webkit_web_context_set_web_extensions_directory(context, (exe.parent_path() / kWebExtensionFolder).c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&GtkUi::on_automation_started), this);
  }
  return true;
}

void GtkUi::post_to_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkUi::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count())),
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkUi::collect_script_garbage() {
  for (auto& window : windows_) {
    if (!window->view_) continue;
    // A reply is asked for so that the page's side may answer; it carries nothing.
    webkit_web_view_send_message_to_page(
        window->view_, webkit_user_message_new(kCollectGarbageMessage, nullptr), nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          if (auto* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
            g_object_unref(reply);
        },
        nullptr);
  }
}

void GtkUi::watch_child(int pid) {
  g_child_watch_add(
      static_cast<GPid>(pid), [](GPid, gint, gpointer) {}, nullptr);
}

Window* GtkUi::find_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label_ == label && w->window_) return w.get();
  return nullptr;
}

int GtkUi::run(std::function<void()> on_ready) {
  on_ready_ = std::move(on_ready);
  g_idle_add(
      [](gpointer self) -> gboolean {
        static_cast<GtkUi*>(self)->ready();
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();
  return exit_code_;
}

namespace {

// The engine's helper processes (network, web) that this process started and
// that have not ended: a zombie has ended, whoever reaps it.
std::vector<pid_t> running_engine_children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    char line[512] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (!open || !close || close < open) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    const std::string_view name(open + 1, static_cast<size_t>(close - open - 1));
    if (ppid == self && state != 'Z' && name.starts_with("WebKit")) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace

// The network process keeps the pages' local storage and writes it on a timer;
// when its connection to this process closes, it writes what it holds and
// ends. Leaving before that ends it half-way (a session that closes, a
// restart at once), so the windows and the context go first and the engine's
// processes are waited for, with the loop running so the engine can tear down.
bool GtkUi::shut_down(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& w : windows_)
    if (w->window_) gtk_widget_destroy(GTK_WIDGET(w->window_));
  context_.reset();
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {}
    if (running_engine_children().empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_usleep(10 * 1000);
  }
}

void GtkUi::quit(int code) {
  exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkUi::ready() {
  if (ready_done_) return;
  ready_done_ = true;
  if (on_ready_) on_ready_();
}

gboolean GtkUi::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer win_ptr) {
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (win->requested_maximized_ && *win->requested_maximized_ == maximized) win->requested_maximized_.reset();
  return FALSE;
}

gboolean GtkUi::on_key_press(GtkWidget*, GdkEventKey* event, gpointer win_ptr) {
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && gdk_keyval_to_lower(event->keyval) == GDK_KEY_i) {
    win->toggle_devtools();
    return TRUE;
  }
  return FALSE;
}

void GtkUi::on_window_destroy(GtkWidget*, gpointer win_ptr) {
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  GtkUi* self = win->ui_;
  win->window_ = nullptr;
  win->view_ = nullptr;
  bool any =
      std::any_of(self->windows_.begin(), self->windows_.end(), [](const auto& w) { return w->window_ != nullptr; });
  if (!any) self->quit(self->exit_code_);
}

}  // namespace gtk

std::unique_ptr<Ui> make_ui(UiOptions options) { return std::make_unique<gtk::GtkUi>(std::move(options)); }

bool open_with_default_handler(const std::string& uri, std::string& error) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return true;
  gtk::OwnedError gerr(raw);
  error = gerr ? gerr->message : "cannot open the address";
  return false;
}

}  // namespace vexal::ide::platform
