// The host's extension in each web process: on the host's message it runs a
// full collection of the page's script heap at once. WebKitGTK no longer
// lets the host ask for one, and the engine's own full collection can wait
// for minutes while the process grows (shell/idle_collection.h says when the
// host asks).
#include "platform/linux/web_extension.h"

#include <JavaScriptCore/JSBase.h>
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

namespace {

using vexal::ide::platform::gtk::kCollectGarbageMessage;
using Collect = void (*)(JSContextRef);

// The engine's synchronous full collection, which the library exports
// without declaring it; where it is missing, the declared call, which only
// brings the engine's own full collection nearer.
Collect full_collection() {
  static const Collect collect = [] {
    void* found = dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging");
    return found ? reinterpret_cast<Collect>(found) : &JSGarbageCollect;
  }();
  return collect;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kCollectGarbageMessage) != 0) return FALSE;
  // The extension interface of this WebKit, deprecated for one that WebKitGTK 3 has.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context) full_collection()(context);
  webkit_user_message_send_reply(message, webkit_user_message_new(kCollectGarbageMessage, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
