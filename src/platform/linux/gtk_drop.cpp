// Files and folders dropped onto a window reach the host's drop handler; the page stays.
#include "platform/linux/gtk_internal.h"

namespace vexal::ide::platform::gtk {

// The window's drag state is emptied before the handler runs, so a further signal for the same
// drag finds nothing to deliver again.
void GtkUi::deliver_drop(GtkWebWindow* win) {
  std::vector<std::string> paths = std::move(win->drag_paths_);
  win->drag_paths_.clear();
  win->drag_context_ = win->dropped_context_ = nullptr;
  if (drop_handler_ && !paths.empty()) drop_handler_(*win, paths);
}

void GtkUi::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                         gpointer win_ptr) {
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  Owned<gchar*, g_strfreev> uris(gtk_selection_data_get_uris(data));
  if (!uris) return;
  std::vector<std::string> paths;
  // An address that is not a local file, such as a web link, converts to null and is skipped.
  for (gchar** u = uris.get(); *u; ++u)
    if (OwnedText file{g_filename_from_uri(*u, nullptr, nullptr)}) paths.emplace_back(file.get());
  win->drag_context_ = context;
  win->drag_paths_ = std::move(paths);
  // The data and the drop can arrive in either order. Each handler records its context, and the
  // one that finds the other's already there delivers.
  if (win->dropped_context_ == context) win->ui_->deliver_drop(win);
}

gboolean GtkUi::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer win_ptr) {
  auto* win = static_cast<GtkWebWindow*>(win_ptr);
  win->dropped_context_ = context;
  if (win->drag_context_ == context) win->ui_->deliver_drop(win);
  // FALSE leaves the drop to the remaining handlers, the web view's own among them.
  return FALSE;
}

}  // namespace vexal::ide::platform::gtk
