// A window's web view: how it is made, where its main frame may go, and the command channel
// that carries the page's calls to the host.
#include "common/encoding.h"
#include "platform/linux/gtk_internal.h"

namespace vexal::ide::platform::gtk {
namespace {

// Holds the page's pending answer; the page may have gone by the time it is sent.
class GtkIpcReply final : public IpcReply {
 public:
  // Both arguments belong to the signal that delivered them, so the reply takes its own references
  // and can be sent long after on_ipc_message has returned.
  GtkIpcReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Dropping the reply unsent still settles the page's pending call, with an error, so a handler
  // that forgets or discards it can't leave the page waiting for good.
  ~GtkIpcReply() override {
    if (!sent_) webkit_script_message_reply_return_error_message(reply_.get(), "the call was not answered");
  }
  void send(const std::string& envelope_json) override {
    // The first answer wins and later ones are ignored. send_bytes goes through here too, so both
    // share the one flag that also silences the destructor.
    if (sent_) return;
    sent_ = true;
    // JSON text never holds a NUL byte (it is written as an escape).
    Owned<JSCValue> value(jsc_value_new_string(context_.get(), envelope_json.c_str()));
    // The page receives the envelope as a string and has to parse it; no object is built here.
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }
  // Script messages carry no bytes (WebKit passes JSON-like values only): the
  // page asks for bytes through the scheme (SchemeIpcReply) alone.
  void send_bytes(std::string value_json) override { send(R"({"ok":true,"value":)" + value_json + "}"); }

 private:
  Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
  Owned<JSCContext> context_;
  bool sent_ = false;
};

// Answers a call posted to the app's scheme. An answer never sent (the call
// dropped on a worker) is an error, given on the main loop where WebKit wants it.
class SchemeIpcReply final : public IpcReply {
 public:
  // The extra reference keeps the request alive once the task in on_channel_request has let go of
  // it, since the host may answer well after that callback.
  explicit SchemeIpcReply(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  // The last owner may be a worker, so the failure is handed to the default main context instead
  // of being sent from here. release() passes the reference along with it, and g_object_unref
  // drops it after the callback has run.
  ~SchemeIpcReply() override {
    if (sent_) return;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer request) -> gboolean {
          // The HTTP status stays 200 even for a failed call: failure is told by "ok":false in the
          // body, so the page reads it the same way as other JSON answers.
          std::optional<SchemeResponse> answer(SchemeResponse{200,
                                                              "application/json",
                                                              {{"Cache-Control", "no-store"}},
                                                              R"({"ok":false,"error":"the call was not answered"})"});
          finish_scheme_request(WEBKIT_URI_SCHEME_REQUEST(request), answer);
          return G_SOURCE_REMOVE;
        },
        request_.release(), g_object_unref);
  }
  void send(const std::string& envelope_json) override { finish("application/json", envelope_json); }
  // Unlike GtkIpcReply, this sends the body as it is, with no {"ok":true,...} around it. The
  // content type is what tells the page a raw answer from a JSON envelope.
  void send_bytes(std::string value_json) override { finish("application/octet-stream", std::move(value_json)); }

 private:
  // Finishes the request on the calling thread, with no hop as in the destructor, so send and
  // send_bytes have to be called on the main loop.
  void finish(const char* type, std::string body) {
    if (sent_) return;
    sent_ = true;
    std::optional<SchemeResponse> answer(SchemeResponse{200, type, {{"Cache-Control", "no-store"}}, std::move(body)});
    finish_scheme_request(request_.get(), answer);
  }
  Owned<WebKitURISchemeRequest> request_;
  bool sent_ = false;
};

// A call posted to the app's scheme, while its body is read off the window's thread.
struct ChannelRequest {
  // The label and not a pointer: the window may be destroyed while the body is read, so it is
  // looked up again afterwards.
  std::string window;
  IpcMessage message;
  // Null when the request has no body; the worker then reads nothing and the message's payload
  // stays empty.
  Owned<GInputStream> body;
  // Starts true so that a request without a body counts as read; only a failed read clears it.
  bool read = true;
};

// Runs on a worker thread and touches nothing but the job, which the main loop leaves alone until
// the task returns. The task reports TRUE even after a failed read, because the outcome travels in
// job->read.
void read_channel_body(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<ChannelRequest*>(data);
  // The body lands directly in the message: raw bytes for a byte call, otherwise the JSON
  // arguments.
  std::string& out = job->message.is_bytes ? job->message.bytes : job->message.args_json;
  if (job->body) {
    // Reads in pieces of 1 MiB, as the length isn't known beforehand. A body of 2.5 MiB takes
    // three rounds, the last giving n = 0.5 MiB, which ends the loop; one of exactly 1 MiB takes a
    // second round that gives n = 0.
    constexpr gsize kPiece = 1 << 20;
    for (;;) {
      const std::size_t had = out.size();
      out.resize(had + kPiece);
      gsize n = 0;
      // This call blocks until the piece is full, the stream ends or an error occurs, so a short
      // count without an error can only mean the end.
      if (!g_input_stream_read_all(job->body.get(), out.data() + had, kPiece, &n, nullptr, nullptr)) job->read = false;
      // Cuts off the part of the piece that was not filled, which resize had set to zero bytes.
      out.resize(had + n);
      if (!job->read || n < kPiece) break;
    }
  }
  g_task_return_boolean(task, TRUE);
}

// A string property of a message object, bytes exactly (NUL included), or "".
std::string string_property(JSCValue* object, const char* name) {
  Owned<JSCValue> v(jsc_value_object_get_property(object, name));
  std::string out;
  // A missing property comes back as undefined, so it gives "" just as a number or an object
  // would.
  if (v && jsc_value_is_string(v.get())) {
    Owned<GBytes, g_bytes_unref> bytes(jsc_value_to_string_as_bytes(v.get()));
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // The size is passed along because the text may hold NUL bytes; the data pointer may be null
    // when the size is zero.
    out.assign(data ? data : "", size);
  }
  return out;
}

}  // namespace

// Fails only while there is no web context, that is before init or after shut_down. The returned
// window belongs to windows_, so the caller must not delete it.
Window* GtkUi::create_window(const WindowOptions& o, std::string& error) {
  if (!context_) {
    error = "the event loop is not initialised";
    return nullptr;
  }
  auto win = std::make_unique<GtkWebWindow>(this, o.label);
  win->origin_ = origin();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window_ = GTK_WINDOW(window);
  // The theme's background from the first frame on, before the page paints.
  Owned<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "window { background-color: #121213; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_window_set_title(win->window_, o.title.c_str());
  gtk_window_set_decorated(win->window_, o.decorations);
  gtk_window_set_resizable(win->window_, o.resizable);
  gtk_window_set_default_size(win->window_, o.width, o.height);
  // One positive bound is enough to set the hint; the other is passed along as given.
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = o.min_width;
    hints.min_height = o.min_height;
    gtk_window_set_geometry_hints(win->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Four bytes per pixel are needed, so a 32 by 32 icon takes 4096. A shorter buffer leaves the
  // window without an icon instead of being read past its end. The casts make the product a
  // size_t, not an int.
  if (!o.icon_rgba.empty() &&
      o.icon_rgba.size() >= static_cast<size_t>(o.icon_width) * static_cast<size_t>(o.icon_height) * 4) {
    Owned<GdkPixbuf> icon(gdk_pixbuf_new_from_data(o.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, o.icon_width,
                                                   o.icon_height, o.icon_width * 4, nullptr, nullptr));
    gtk_window_set_icon(win->window_, icon.get());
  }

  Owned<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // Injected at document start, so these scripts run before the page's own, and in the top frame
  // only, so embedded frames don't get them.
  for (const auto& source : ipc_scripts_) {
    Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  if (ipc_handler_) {
    // The part after "::" must equal the name registered below. Connecting first means that no
    // message can arrive without a listener.
    g_signal_connect(content.get(), "script-message-with-reply-received::vexal", G_CALLBACK(&GtkUi::on_ipc_message),
                     win.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "vexal", nullptr);
  }
  // A development build's pages get the host's policy as if the server had sent it.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                            content.get(), "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, "default-content-security-policy",
                                            options_.dev_csp.empty() ? nullptr : options_.dev_csp.c_str(), nullptr));
  win->view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(win->view_);
  webkit_settings_set_enable_developer_extras(settings, o.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The same #121213 as the window's CSS, with channels scaled to 0..1 (0x12 is 18, so 18 / 255 is
  // about 0.07). Change both together, or the two backgrounds will differ while the page loads.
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
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkUi::on_delete_event), win.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkUi::on_load_changed), win.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkUi::on_window_state), win.get());

  // The container takes the view's floating reference, so the window owns the view. window_ and
  // view_ are plain borrowed pointers, which on_window_destroy sets to null.
  gtk_container_add(GTK_CONTAINER(window), view);
  // A missing leading slash is added: "" becomes "/", "a.html" becomes "/a.html", and "/a.html"
  // stays. The origin goes in front in each case, so the first page can't be elsewhere.
  std::string url = origin() + (o.url.empty() || o.url.front() != '/' ? "/" + o.url : o.url);
  // Loading starts only after the signals are connected, so the policy and load handlers see the
  // first page too.
  webkit_web_view_load_uri(win->view_, url.c_str());
  if (o.visible) {
    gtk_widget_show_all(window);
    if (o.focus) gtk_window_present(win->window_);
  } else {
    // The view is marked visible even in a hidden window, because show_and_focus later shows the
    // window alone and not its children.
    gtk_widget_show(view);
  }
  // Moving the unique_ptr doesn't move the window itself, so the raw pointers given to the signal
  // handlers above stay valid.
  windows_.push_back(std::move(win));
  return windows_.back().get();
}

bool GtkUi::same_origin(const char* uri) const {
  if (!uri) return false;
  std::string_view u(uri);
  const std::string o = origin();
  // A matching prefix isn't enough: what follows must end the authority. With an origin ending in
  // "localhost", "localhost/a" and "localhost?q" pass, while "localhostile/a" and "localhost:81"
  // don't.
  return u.starts_with(o) && (u.size() == o.size() || u[o.size()] == '/' || u[o.size()] == '?' || u[o.size()] == '#');
}

// The main frame never leaves the app's origin: links to elsewhere, dropped
// files and scripted navigations to other origins are refused.
gboolean GtkUi::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer win_ptr) {
  // TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default.
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The page saves a file through a link to a blob it made: that is a
      // download (to the downloads folder, as a browser would), never a page.
      if (win->ui_->own_blob(uri)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      // A blob address starts with "blob:", so it would fail this test and be ignored; that is why
      // the blob check comes first.
      if (win->ui_->same_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // Refused whatever the address, the app's own origin included.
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

// The window manager, Alt+F4 and close() all arrive here; TRUE keeps the window.
gboolean GtkUi::on_delete_event(GtkWidget*, GdkEvent*, gpointer win_ptr) {
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  // The handler returns true to let the window close. With no handler, or with its consent, FALSE
  // lets GTK destroy the window, which leads to on_window_destroy.
  const auto& handler = win->ui_->close_handler_;
  return handler && !handler(*win) ? TRUE : FALSE;
}

void GtkUi::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer win_ptr) {
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  // Reloads and the first page count as well; redirects, commit and finish are not passed on.
  if (event == WEBKIT_LOAD_STARTED && win->ui_->page_load_handler_) win->ui_->page_load_handler_(*win);
}

void GtkUi::on_view_close(WebKitWebView*, gpointer win_ptr) {
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  // Destroying the widget directly emits no delete-event, so a page that closes itself doesn't go
  // through close_handler_.
  if (win->window_) gtk_widget_destroy(GTK_WIDGET(win->window_));
}

gboolean GtkUi::on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer win_ptr) {
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  // Made before any check, so that each path out of here, a dropped reply included, gives the page
  // an answer. TRUE tells WebKit that the reply is handled, even if it is sent later.
  auto answer = std::make_unique<GtkIpcReply>(reply, jsc_value_get_context(value));
  if (!win->view_ || !jsc_value_is_object(value)) {
    answer->send(R"({"ok":false,"error":"malformed IPC message"})");
    return TRUE;
  }
  IpcMessage msg;
  msg.key = string_property(value, "key");
  msg.command = string_property(value, "cmd");
  // Taken from the view and not from the message, so the page doesn't get to state its own
  // address.
  msg.page_url = win->page_url();
  msg.args_json = string_property(value, "args");
  // Called without a test because create_window connects this signal only when ipc_handler_ is
  // set.
  win->ui_->ipc_handler_(*win, std::move(msg), std::move(answer));
  return TRUE;
}

void GtkUi::on_channel_request(WebKitURISchemeRequest* request) {
  // The text is put into the JSON without escaping, so pass only plain literals free of quotes and
  // backslashes.
  auto refuse = [&](const char* error) {
    SchemeIpcReply(request).send(std::string(R"({"ok":false,"error":")") + error + "\"}");
  };
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // Destroyed windows stay in windows_ with a null view_, so the loop tests view_ first; otherwise
  // a request without a view would match one of them.
  GtkWebWindow* win = nullptr;
  for (auto& w : windows_)
    if (w->view_ && w->view_ == view) win = w.get();
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!win || !ipc_handler_ || !headers) return refuse("malformed IPC message");
  auto header = [&](const char* name) {
    const char* v = soup_message_headers_get_one(headers, name);
    return std::string(v ? v : "");
  };
  auto* job = new ChannelRequest;
  job->window = win->label_;
  IpcMessage& msg = job->message;
  msg.key = header("X-Vexal-Key");
  // Percent-encoded by the page, since a header value can't carry line breaks or arbitrary
  // Unicode. The key is used as it comes.
  msg.command = common::encoding::percent_decode(header("X-Vexal-Command"));
  msg.page_url = win->page_url();
  // Two independent choices: this one is the form of the answer, the next the form of the call's
  // body. Any value other than "bytes", or no header, means JSON.
  msg.answer_bytes = header("X-Vexal-Answer") == "bytes";
  msg.is_bytes = header("X-Vexal-Call") == "bytes";
  if (msg.is_bytes) msg.headers_json = common::encoding::percent_decode(header("X-Vexal-Headers"));
  job->body.reset(webkit_uri_scheme_request_get_http_body(request));
  GTask* task = g_task_new(
      request, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer self_ptr) {
        auto* self = static_cast<GtkUi*>(self_ptr);
        auto* job = static_cast<ChannelRequest*>(g_task_get_task_data(G_TASK(result)));
        auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
        job->body.reset();  // the stream goes where it was made
        Window* win = self->find_window(job->window);
        // A window that closed during the read is refused like a failed read, since find_window
        // skips windows without a native one.
        if (!job->read || !win) {
          SchemeIpcReply(request).send(R"({"ok":false,"error":"malformed IPC message"})");
          return;
        }
        // The message is moved out because the job is freed with the task, and the new reply takes
        // its own reference to the request before the task gives up its hold.
        self->ipc_handler_(*win, std::move(job->message), std::make_unique<SchemeIpcReply>(request));
      },
      this);  // holds the request until answered
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<ChannelRequest*>(p); });
  g_task_run_in_thread(task, read_channel_body);
  // The running thread holds its own reference to the task, so this drops only the creator's.
  g_object_unref(task);
}

}  // namespace vexal::ide::platform::gtk
