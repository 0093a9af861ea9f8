// Window operations and the native file picker.
#include "platform/linux/gtk_internal.h"

namespace vexal::ide::platform::gtk {

// The object outlives its native window: on_window_destroy sets window_ and view_ to null, so the
// operations here test the pointer they need and do nothing once it is gone.
void GtkWebWindow::minimize() {
  if (window_) gtk_window_iconify(window_);
}

void GtkWebWindow::maximize() {
  if (!window_) return;
  // The window manager applies the change later, if at all. Until then this records what was asked
  // for, and on_window_state clears it when an event reports the same state.
  requested_maximized_ = true;
  gtk_window_maximize(window_);
}

void GtkWebWindow::unmaximize() {
  if (!window_) return;
  requested_maximized_ = false;
  gtk_window_unmaximize(window_);
}

bool GtkWebWindow::is_maximized() const {
  if (!window_) return false;
  // A pending request outranks GTK's state, so a call made right after maximize() already gives
  // true.
  if (requested_maximized_) return *requested_maximized_;
  return gtk_window_is_maximized(window_);
}

void GtkWebWindow::start_dragging() {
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
  // Root-window coordinates, which is what the move below expects, along with button 1 as the one
  // being held.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

// Fire and forget: with no callback, neither the script's result nor its errors come back to the
// host.
void GtkWebWindow::eval_script(const std::string& script) {
  if (view_)
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

std::string GtkWebWindow::page_url() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

// Returns at once; `done` is called later from on_pick_response. It gets an empty list when the
// user cancels, and does so immediately when the window is already gone.
void GtkWebWindow::pick(const PickOptions& o, PickDone done) {
  if (!window_) return done({});
  const GtkFileChooserAction action =
      o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = !o.title.empty() ? o.title : o.directory ? "Open Folder" : "Open File";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), window_, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!o.default_path.empty()) {
    // A folder is opened itself, while a file path opens its parent with that file selected. When
    // picking folders the path is taken as a folder without checking the disk.
    if (o.directory || g_file_test(o.default_path.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
    else
      gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
  }
  for (const auto& [name, extensions] : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    // Extensions come without a dot: "lua" gives the pattern "*.lua".
    for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_signal_connect_data(
      native, "response", G_CALLBACK(&GtkWebWindow::on_pick_response), new PickDone(std::move(done)),
      [](gpointer p, GClosure*) { delete static_cast<PickDone*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkWebWindow::on_pick_response(GtkNativeDialog* native, gint response, gpointer done_ptr) {
  std::vector<std::string> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    // OwnedText frees each name once it has been copied; g_slist_free then frees only the list's
    // nodes.
    for (GSList* f = files; f; f = f->next) picked.emplace_back(OwnedText(static_cast<gchar*>(f->data)).get());
    g_slist_free(files);
  }
  // Moved out of the closure first, so the callback stays alive even if it runs the main loop and
  // the idle below releases the dialog meanwhile.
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

void GtkWebWindow::show_and_focus() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void GtkWebWindow::close() {
  if (!window_) return;
  // After the caller returns, through the ordinary close path.
  g_idle_add(
      [](gpointer w) -> gboolean {
        auto* self = static_cast<GtkWebWindow*>(w);
        // Tested again because the window may have been destroyed before this idle ran.
        // gtk_window_close raises delete-event, so close_handler_ can still refuse.
        if (self->window_) gtk_window_close(self->window_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkWebWindow::toggle_devtools() {
  if (!view_) return;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  // The inspector has a web view of its own only while it is open, so this serves as the open test
  // here and in devtools_open.
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
}

bool GtkWebWindow::devtools_open() const {
  return view_ && webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_)) != nullptr;
}

}  // namespace vexal::ide::platform::gtk
