// The engine's floor of a conversation load (bench/stores/run.mjs): a bare
// WebKitGTK window whose page fetches a file's bytes from a custom scheme that
// answers them from memory, as the host answers its page, then decodes and
// parses them as the page does. Prints the milliseconds per load.
//   vexal-bench-bare-transfer <file> <loads>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set once in main before the page loads; answer() takes its own reference for each request.
GBytes* data = nullptr;
int loads = 1;

// A printf format: %d becomes the number of loads, and any other percent sign added here would
// have to be doubled. The loads run one after another and the clock starts inside the page, so the
// figure is a mean without the browser's start-up. A failure is posted through the same handler,
// so the program still ends.
constexpr const char* kPage = R"(<!DOCTYPE html><html><body><script>
(async () => {
  const n = %d;
  const t = performance.now();
  for (let i = 0; i < n; i++) {
    const r = await fetch('/data', { method: 'POST', body: '{}', cache: 'no-store' });
    JSON.parse(new TextDecoder().decode(await r.arrayBuffer()));
  }
  window.webkit.messageHandlers.done.postMessage(String((performance.now() - t) / n));
})().catch((e) => window.webkit.messageHandlers.done.postMessage('error ' + e));
</script></body></html>)";

// Serves both the page and its data: every path but /data gets the HTML.
void answer(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  GBytes* body = nullptr;
  const char* type = "application/octet-stream";
  if (path == "/data") {
    // The extra reference balances the unref at the end, which both branches share.
    body = g_bytes_ref(data);
  } else {
    char* page = g_strdup_printf(kPage, loads);
    // Takes over the string, so it is not freed here; the length leaves out the terminating zero.
    body = g_bytes_new_take(page, std::strlen(page));
    type = "text/html";
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Prints either the mean or the error text, then leaves the main loop, which lets main return.
void done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  g_free(text);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  // GTK removes the options it knows from argv, so the arguments are counted after it has run.
  if (!gtk_init_check(&argc, &argv) || argc < 3) return 2;
  gchar* contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(argv[1], &contents, &size, nullptr)) return 1;
  data = g_bytes_new_take(contents, size);
  // Must be set before the page is requested, as answer() writes it into the script.
  loads = std::atoi(argv[2]);

  // Ephemeral, so website data is not kept on disk between runs.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_register_uri_scheme(context, "bare", answer, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The detail after "::" has to match the handler name registered below and the one the script
  // posts to.
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(done), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "done");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  // The context and content manager can only be given at construction, hence g_object_new with
  // properties.
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
