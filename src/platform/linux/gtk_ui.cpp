// GTK 3 + WebKitGTK 4.1 implementation of the window and web-view platform.
#include "platform/ui.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vexal::platform {
namespace {

class GtkUi;

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkUi* ui, std::string label) : ui_(ui), label_(std::move(label)) {}
  ~GtkWebWindow() override = default;

  const std::string& label() const override { return label_; }
  void minimize() override {
    if (window_) gtk_window_iconify(window_);
  }
  // A request is remembered until the window manager confirms it, so two
  // quick toggles end where they started.
  void maximize() override {
    if (!window_) return;
    requested_maximized_ = true;
    gtk_window_maximize(window_);
  }
  void unmaximize() override {
    if (!window_) return;
    requested_maximized_ = false;
    gtk_window_unmaximize(window_);
  }
  bool is_maximized() const override {
    if (!window_) return false;
    if (requested_maximized_) return *requested_maximized_;
    return gtk_window_is_maximized(window_);
  }
  void start_dragging() override {
    if (!window_) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    // The page asks after its press event; a tap may be over by then, and a
    // move begun without the button held would leave the window stuck to the pointer.
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window_)));
    GdkModifierType mask{};
    gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  }
  void eval_script(const std::string& script) override {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }
  std::string page_url() const override {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }
  void pick(const PickOptions& o, PickDone done) override {
    if (!window_) return done({});
    const GtkFileChooserAction action =
        o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = !o.title.empty() ? o.title : o.directory ? "Open Folder" : "Open File";
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), window_, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!o.default_path.empty()) {
      if (o.directory || g_file_test(o.default_path.c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
      else
        gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
    }
    for (const auto& [name, extensions] : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    g_signal_connect_data(
        native, "response", G_CALLBACK(&GtkWebWindow::on_pick_response), new PickDone(std::move(done)),
        [](gpointer p, GClosure*) { delete static_cast<PickDone*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }
  static void on_pick_response(GtkNativeDialog* native, gint response, gpointer done_ptr) {
    std::vector<std::string> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
      for (GSList* f = files; f; f = f->next) {
        picked.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    PickDone done = std::move(*static_cast<PickDone*>(done_ptr));
    // The dialog goes after this handler returns (its closure owns `done_ptr`).
    g_idle_add(
        [](gpointer n) -> gboolean {
          g_object_unref(n);
          return G_SOURCE_REMOVE;
        },
        native);
    if (done) done(std::move(picked));
  }
  void show_and_focus() override {
    if (!window_) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  void close() override {
    if (!window_) return;
    // After the caller returns, through the ordinary close path.
    g_idle_add(
        [](gpointer w) -> gboolean {
          auto* self = static_cast<GtkWebWindow*>(w);
          if (self->window_) gtk_window_close(self->window_);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void toggle_devtools() override {
    if (!view_) return;
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
  }
  bool devtools_open() const override {
    return view_ && webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_)) != nullptr;
  }

  GtkUi* ui_;
  std::string label_;
  std::string origin_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool automation_taken_ = false;
  std::optional<bool> requested_maximized_;
  // A drop's file list arrives during the drag; it counts once the drop happens.
  GdkDragContext* drag_context_ = nullptr;
  std::vector<std::string> drag_paths_;
  GdkDragContext* dropped_context_ = nullptr;
};

// Holds the page's pending answer; the page may have gone by the time it is sent.
class GtkIpcReply final : public IpcReply {
 public:
  explicit GtkIpcReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~GtkIpcReply() override {
    if (!sent_) webkit_script_message_reply_return_error_message(reply_, "the call was not answered");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  void send(const std::string& envelope_json) override {
    if (sent_) return;
    sent_ = true;
    // JSON text never holds a NUL byte (it is written as an escape).
    JSCValue* value = jsc_value_new_string(context_, envelope_json.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

class GtkUi final : public Ui {
 public:
  explicit GtkUi(UiOptions options) : options_(std::move(options)) {}

  ~GtkUi() override {
    if (context_) g_object_unref(context_);
  }

  bool init(int& argc, char**& argv, std::string& error) override {
    g_set_prgname(options_.program_name.c_str());
    g_set_application_name(options_.application_name.c_str());
    if (!gtk_init_check(&argc, &argv)) {
      const char* display = std::getenv("DISPLAY");
      error = std::string("cannot open display: ") + (display ? display : "");
      return false;
    }
    // Local storage and the rest of the page's data persist under
    // $XDG_DATA_HOME/<folder>/ (GLib falls back to ~/.local/share).
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), options_.storage_folder.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), options_.storage_folder.c_str(), nullptr);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, options_.scheme.c_str(), &GtkUi::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkUi::on_automation_started), this);
    }
    return true;
  }

  void set_scheme_handler(SchemeHandler handler) override { handler_ = std::move(handler); }

  void set_ipc(std::vector<std::string> scripts, IpcHandler handler) override {
    ipc_scripts_ = std::move(scripts);
    ipc_handler_ = std::move(handler);
  }

  void set_drop_handler(DropHandler handler) override { drop_handler_ = std::move(handler); }

  void post_to_main(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void watch_child(int pid) override {
    g_child_watch_add(
        static_cast<GPid>(pid), [](GPid, gint, gpointer) {}, nullptr);
  }

  Window* create_window(const WindowOptions& o, std::string& error) override {
    if (!context_) {
      error = "the event loop is not initialised";
      return nullptr;
    }
    auto win = std::make_unique<GtkWebWindow>(this, o.label);
    win->origin_ = origin();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    win->window_ = GTK_WINDOW(window);
    gtk_window_set_title(win->window_, o.title.c_str());
    gtk_window_set_decorated(win->window_, o.decorations);
    gtk_window_set_resizable(win->window_, o.resizable);
    gtk_window_set_default_size(win->window_, o.width, o.height);
    if (o.min_width > 0 || o.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = o.min_width;
      hints.min_height = o.min_height;
      gtk_window_set_geometry_hints(win->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (!o.icon_rgba.empty() && o.icon_rgba.size() >= static_cast<size_t>(o.icon_width * o.icon_height * 4)) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(o.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, o.icon_width,
                                                 o.icon_height, o.icon_width * 4, nullptr, nullptr);
      gtk_window_set_icon(win->window_, icon);
      g_object_unref(icon);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : ipc_scripts_) {
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (ipc_handler_) {
      g_signal_connect(content, "script-message-with-reply-received::vexal", G_CALLBACK(&GtkUi::on_ipc_message),
                       win.get());
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "vexal", nullptr);
    }
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    win->view_ = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(win->view_);
    webkit_settings_set_enable_developer_extras(settings, o.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    GdkRGBA background{0x12 / 255.0, 0x12 / 255.0, 0x13 / 255.0, 1.0};
    webkit_web_view_set_background_color(win->view_, &background);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkUi::on_decide_policy), win.get());
    g_signal_connect(view, "create", G_CALLBACK(&GtkUi::on_create), win.get());
    g_signal_connect(view, "close", G_CALLBACK(&GtkUi::on_view_close), win.get());
    // Ahead of WebKit's own handlers, which then go on as usual.
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&GtkUi::on_drag_data), win.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(&GtkUi::on_drag_drop), win.get());
    g_signal_connect(window, "key-press-event", G_CALLBACK(&GtkUi::on_key_press), win.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkUi::on_window_destroy), win.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkUi::on_window_state), win.get());

    gtk_container_add(GTK_CONTAINER(window), view);
    std::string url = origin() + (o.url.empty() || o.url.front() != '/' ? "/" + o.url : o.url);
    webkit_web_view_load_uri(win->view_, url.c_str());
    if (o.visible) {
      gtk_widget_show_all(window);
      if (o.focus) gtk_window_present(win->window_);
    } else {
      gtk_widget_show(view);
    }
    windows_.push_back(std::move(win));
    return windows_.back().get();
  }

  Window* find_window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label_ == label && w->window_) return w.get();
    return nullptr;
  }

  int run(std::function<void()> on_ready) override {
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

  void quit(int code) override {
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  std::string origin() const { return options_.scheme + "://localhost"; }

  void ready() {
    if (ready_done_) return;
    ready_done_ = true;
    if (on_ready_) on_ready_();
  }

  bool same_origin(const char* uri) const {
    if (!uri) return false;
    std::string_view u(uri);
    const std::string o = origin();
    return u.starts_with(o) && (u.size() == o.size() || u[o.size()] == '/' || u[o.size()] == '?' || u[o.size()] == '#');
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkUi*>(self_ptr);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<SchemeResponse> answer;
    const std::string o = self->origin();
    if (self->handler_ && uri.starts_with(o)) {
      std::string target(uri.substr(o.size()));
      if (target.empty()) target = "/";
      answer = self->handler_(target);
    }
    if (!answer) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    // Once headers are set WebKit takes the type from them alone.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
    for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // The main frame never leaves the app's origin: links to elsewhere, dropped
  // files and scripted navigations to other origins are refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer win_ptr) {
    auto* win = static_cast<GtkWebWindow*>(win_ptr);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (win->ui_->same_origin(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_ignore(decision);  // no downloads
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  static std::string string_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (v && jsc_value_is_string(v)) {
      GBytes* bytes = jsc_value_to_string_as_bytes(v);
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      out.assign(data ? data : "", size);
      g_bytes_unref(bytes);
    }
    if (v) g_object_unref(v);
    return out;
  }

  static gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer win_ptr) {
    auto* win = static_cast<GtkWebWindow*>(win_ptr);
    auto answer = std::make_unique<GtkIpcReply>(reply, jsc_value_get_context(value));
    if (!win->view_ || !jsc_value_is_object(value)) {
      answer->send(R"({"ok":false,"error":"malformed IPC message"})");
      return TRUE;
    }
    IpcMessage msg;
    msg.key = string_property(value, "key");
    msg.command = string_property(value, "cmd");
    msg.page_url = win->page_url();
    JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
    if (bytes && jsc_value_is_typed_array(bytes)) {
      gsize length = 0;
      auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(bytes, &length));
      gsize element = 1;
      switch (jsc_value_typed_array_get_type(bytes)) {
        case JSC_TYPED_ARRAY_UINT8:
        case JSC_TYPED_ARRAY_INT8:
        case JSC_TYPED_ARRAY_UINT8_CLAMPED:
          element = 1;
          break;
        default:
          element = 0;
      }
      if (element == 1) {
        msg.is_bytes = true;
        msg.bytes.assign(data ? data : "", length);
        msg.headers_json = string_property(value, "headers");
      }
    } else if (bytes && jsc_value_is_array_buffer(bytes)) {
      gsize size = 0;
      auto* data = static_cast<const char*>(jsc_value_array_buffer_get_data(bytes, &size));
      msg.is_bytes = true;
      msg.bytes.assign(data ? data : "", size);
      msg.headers_json = string_property(value, "headers");
    } else {
      msg.args_json = string_property(value, "args");
    }
    if (bytes) g_object_unref(bytes);
    win->ui_->ipc_handler_(*win, std::move(msg), std::move(answer));
    return TRUE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer win_ptr) {
    auto* win = static_cast<GtkWebWindow*>(win_ptr);
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (win->requested_maximized_ && *win->requested_maximized_ == maximized) win->requested_maximized_.reset();
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  void deliver_drop(GtkWebWindow* win) {
    std::vector<std::string> paths = std::move(win->drag_paths_);
    win->drag_paths_.clear();
    win->drag_context_ = win->dropped_context_ = nullptr;
    if (drop_handler_ && !paths.empty()) drop_handler_(*win, paths);
  }

  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer win_ptr) {
    auto* win = static_cast<GtkWebWindow*>(win_ptr);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
    win->drag_context_ = context;
    win->drag_paths_ = std::move(paths);
    if (win->dropped_context_ == context) win->ui_->deliver_drop(win);
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer win_ptr) {
    auto* win = static_cast<GtkWebWindow*>(win_ptr);
    win->dropped_context_ = context;
    if (win->drag_context_ == context) win->ui_->deliver_drop(win);
    return FALSE;
  }

  static void on_view_close(WebKitWebView*, gpointer win_ptr) {
    auto* win = static_cast<GtkWebWindow*>(win_ptr);
    if (win->window_) gtk_widget_destroy(GTK_WIDGET(win->window_));
  }

  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer win_ptr) {
    auto* win = static_cast<GtkWebWindow*>(win_ptr);
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && gdk_keyval_to_lower(event->keyval) == GDK_KEY_i) {
      win->toggle_devtools();
      return TRUE;
    }
    return FALSE;
  }

  static void on_window_destroy(GtkWidget*, gpointer win_ptr) {
    auto* win = static_cast<GtkWebWindow*>(win_ptr);
    GtkUi* self = win->ui_;
    win->window_ = nullptr;
    win->view_ = nullptr;
    bool any =
        std::any_of(self->windows_.begin(), self->windows_.end(), [](const auto& w) { return w->window_ != nullptr; });
    if (!any) self->quit(self->exit_code_);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    auto* self = static_cast<GtkUi*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->options_.application_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->options_.application_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkUi::on_automation_create_view), self);
  }

  // The driver's browsing context is the app's own window; it is made now if
  // the session arrived before the first ready event.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
    auto* self = static_cast<GtkUi*>(self_ptr);
    self->ready();
    for (auto& w : self->windows_)
      if (w->view_ && !w->automation_taken_) {
        w->automation_taken_ = true;
        return w->view_;
      }
    return nullptr;
  }

  UiOptions options_;
  WebKitWebContext* context_ = nullptr;
  SchemeHandler handler_;
  std::vector<std::string> ipc_scripts_;
  IpcHandler ipc_handler_;
  DropHandler drop_handler_;
  std::vector<std::unique_ptr<GtkWebWindow>> windows_;
  std::function<void()> on_ready_;
  bool ready_done_ = false;
  int exit_code_ = 0;
};

}  // namespace

std::unique_ptr<Ui> make_ui(UiOptions options) { return std::make_unique<GtkUi>(std::move(options)); }

bool open_with_default_handler(const std::string& uri, std::string& error) {
  GError* gerr = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &gerr)) return true;
  error = gerr ? gerr->message : "cannot open the address";
  g_clear_error(&gerr);
  return false;
}

}  // namespace vexal::platform
