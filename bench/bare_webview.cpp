// The reference of the start-up benchmark: a bare WebKitGTK window loading an
// empty page, with nothing else. The view's background is black until the
// page's first frame arrives: the empty page is white on its own.
// With --in-loop the window is made in the loop's first idle round, as
// vexal-ide makes its own (the reference of bench/stalls).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

gboolean make_window(gpointer) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  GtkWidget* view = webkit_web_view_new();
  GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &black);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html style=\"background:#fff\"></html>", nullptr);
  gtk_widget_show_all(window);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 101;
  if (argc > 1 && std::strcmp(argv[1], "--in-loop") == 0)
    g_idle_add(make_window, nullptr);
  else
    make_window(nullptr);
  gtk_main();
  return 0;
}
