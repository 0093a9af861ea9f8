// The GTK 3 + WebKitGTK 4.1 window and web-view platform, shared by its files:
// gtk_ui.cpp (loop, windows' life), gtk_window.cpp (window operations, picker),
// gtk_web_view.cpp (web view, navigation policy, command channel), gtk_scheme.cpp (the app's
// scheme), gtk_drop.cpp (drag and drop), gtk_automation.cpp (WebDriver sessions).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace vexal::ide::platform::gtk {

// Owns one reference of a GLib-family object and lets it go with `Release`.
template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};
template <class T, auto Release = g_object_unref>
using Owned = std::unique_ptr<T, Releaser<Release>>;
using OwnedText = Owned<gchar, g_free>;
using OwnedError = Owned<GError, g_error_free>;

class GtkUi;

// Answers a request of the app's scheme (main thread); nothing is "not found".
void finish_scheme_request(WebKitURISchemeRequest* request, std::optional<SchemeResponse>& answer);

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkUi* ui, std::string label) : ui_(ui), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  bool is_maximized() const override;
  void start_dragging() override;
  void eval_script(const std::string& script) override;
  std::string page_url() const override;
  void pick(const PickOptions& o, PickDone done) override;
  void show_and_focus() override;
  void close() override;
  void toggle_devtools() override;
  bool devtools_open() const override;

  GtkUi* ui_;
  std::string label_;
  std::string origin_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;
  bool automation_taken_ = false;
  // A request is remembered until the window manager confirms it, so two
  // quick toggles end where they started.
  std::optional<bool> requested_maximized_;
  // A drop's file list arrives during the drag; it counts once the drop happens.
  GdkDragContext* drag_context_ = nullptr;
  std::vector<std::string> drag_paths_;
  GdkDragContext* dropped_context_ = nullptr;

 private:
  static void on_pick_response(GtkNativeDialog* native, gint response, gpointer done_ptr);
};

class GtkUi final : public Ui {
 public:
  explicit GtkUi(UiOptions options) : options_(std::move(options)) {}

  bool init(int& argc, char**& argv, std::string& error) override;
  void set_scheme_handler(SchemeHandler handler) override { handler_ = std::move(handler); }
  void set_ipc(std::vector<std::string> scripts, IpcHandler handler) override {
    ipc_scripts_ = std::move(scripts);
    ipc_handler_ = std::move(handler);
  }
  void set_drop_handler(DropHandler handler) override { drop_handler_ = std::move(handler); }
  void set_close_handler(CloseHandler handler) override { close_handler_ = std::move(handler); }
  void set_page_load_handler(PageLoadHandler handler) override { page_load_handler_ = std::move(handler); }
  void post_to_main(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void collect_script_garbage() override;
  void watch_child(int pid) override;
  Window* create_window(const WindowOptions& o, std::string& error) override;
  Window* find_window(std::string_view label) override;
  int run(std::function<void()> on_ready) override;
  void quit(int code) override;
  bool shut_down(std::chrono::milliseconds limit) override;

  // Where the windows' pages live: the app's own scheme, or a development build's server.
  std::string origin() const { return options_.dev_origin.empty() ? scheme_origin() : options_.dev_origin; }
  std::string scheme_origin() const { return options_.scheme + "://localhost"; }
  bool same_origin(const char* uri) const;
  // A blob the page itself made ("blob:vexal://localhost/<uuid>"): what it saves files through.
  bool own_blob(const char* uri) const;
  void ready();
  void deliver_drop(GtkWebWindow* win);

  // Signal handlers; each gets its window or this object as user data.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr);
  // A command-channel call posted to the app's scheme (kChannelRequestPath).
  void on_channel_request(WebKitURISchemeRequest* request);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer win_ptr);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer win_ptr);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer win_ptr);
  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer win_ptr);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer win_ptr);
  static void on_view_close(WebKitWebView*, gpointer win_ptr);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer win_ptr);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer win_ptr);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer win_ptr);
  static void on_window_destroy(GtkWidget*, gpointer win_ptr);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr);
  static gboolean on_download_destination(WebKitDownload* download, const gchar* suggested, gpointer);
  static void on_download_finished(WebKitDownload* download, gpointer);
  static void on_download_failed(WebKitDownload*, GError* error, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr);

  UiOptions options_;
  Owned<WebKitWebContext> context_;
  SchemeHandler handler_;
  std::vector<std::string> ipc_scripts_;
  IpcHandler ipc_handler_;
  DropHandler drop_handler_;
  CloseHandler close_handler_;
  PageLoadHandler page_load_handler_;
  std::vector<std::unique_ptr<GtkWebWindow>> windows_;
  std::function<void()> on_ready_;
  bool ready_done_ = false;
  int exit_code_ = 0;
};

}  // namespace vexal::ide::platform::gtk
