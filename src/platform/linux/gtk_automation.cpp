// WebDriver sessions (WebKitWebDriver): the driver's browsing context is the app's own window.
#include <cstdio>

#include "platform/linux/gtk_internal.h"

namespace vexal::ide::platform::gtk {

void GtkUi::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<GtkUi*>(self_ptr);
  Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), self->options_.application_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self->options_.application_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), major, minor, micro);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkUi::on_automation_create_view), self);
}

// The window is made now if the session arrived before the first ready event.
WebKitWebView* GtkUi::on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<GtkUi*>(self_ptr);
  self->ready();
  for (auto& w : self->windows_)
    if (w->view_ && !w->automation_taken_) {
      w->automation_taken_ = true;
      return w->view_;
    }
  return nullptr;
}

}  // namespace vexal::ide::platform::gtk
