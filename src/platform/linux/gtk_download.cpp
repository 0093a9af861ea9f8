// Files the page saves (a code block, a plan): downloads of its own blobs go
// to the user's downloads folder under a plain name not yet taken there.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "common/log.h"
#include "platform/linux/gtk_internal.h"
#include "shell/download_name.h"

namespace vexal::ide::platform::gtk {

bool GtkUi::own_blob(const char* uri) const {
  return uri && std::string_view(uri).starts_with("blob:" + origin() + "/");
}

void GtkUi::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr) {
  auto* self = static_cast<GtkUi*>(self_ptr);
  // Anything but the page's own blob is cancelled before the handlers are connected, so it gets no
  // destination and no log line from them.
  if (!self->own_blob(webkit_uri_request_get_uri(webkit_download_get_request(download)))) {
    webkit_download_cancel(download);
    return;
  }
  // Covers the gap between choosing a free name and writing it: if a file of that name appears
  // meanwhile, the download fails instead of replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkUi::on_download_destination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(&GtkUi::on_download_finished), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(&GtkUi::on_download_failed), nullptr);
}

// The XDG downloads folder, else ~/Downloads.
gboolean GtkUi::on_download_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  const gchar* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // GLib returns null when no downloads folder is configured for the user.
  const std::filesystem::path dir =
      xdg && *xdg ? std::filesystem::path(xdg) : std::filesystem::path(g_get_home_dir()) / "Downloads";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    common::log::error("cannot save a download: no folder " + dir.string());
    webkit_download_cancel(download);
    return TRUE;
  }
  // symlink_status does not follow links, so a dangling link counts as taken. So does a path that
  // cannot be examined, since only a clear "not found" makes a name free.
  auto taken = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
  };
  auto target = shell::unique_download_path(dir, shell::safe_download_name(suggested ? suggested : ""), taken);
  // WebKitGTK 4.1 expects the destination as a file URI, not a path. No free name and a failed
  // conversion both leave this null and cancel the download.
  OwnedText destination(target ? g_filename_to_uri(target->c_str(), nullptr, nullptr) : nullptr);
  if (!destination) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, destination.get());
  // TRUE tells WebKit that the destination has been decided and ends the signal's emission.
  return TRUE;
}

void GtkUi::on_download_finished(WebKitDownload* download, gpointer) {
  const gchar* to = webkit_download_get_destination(download);
  OwnedText path(to ? g_filename_from_uri(to, nullptr, nullptr) : nullptr);
  if (path) common::log::info(std::string("download saved to ") + path.get());
}

void GtkUi::on_download_failed(WebKitDownload*, GError* error, gpointer) {
  // webkit_download_cancel also ends with this code, so the cancellations made above are not
  // logged as failures.
  if (error && !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    common::log::error(std::string("download failed: ") + error->message);
}

}  // namespace vexal::ide::platform::gtk
