// The app's own scheme (vexal://localhost/...), answered from memory by the host's handler.
// The handler runs on a GLib worker thread: decoding the editor's largest scripts
// takes tens of milliseconds, which on the window's thread would stall input and
// frames. The request is finished back on the main loop, where WebKit wants it.
#include "platform/linux/gtk_internal.h"

namespace vexal::ide::platform::gtk {
namespace {

struct SchemeJob {
  SchemeHandler handler;  // a copy, so the job owns everything it touches
  std::string target;
  std::optional<SchemeResponse> answer;
};

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, std::optional<SchemeResponse>& answer) {
  if (!answer) {
    OwnedError error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The stream reads the body where it lies; the bytes free it once WebKit is done.
  auto* body = new std::string(std::move(answer->body));
  Owned<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer->status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
  // Once headers are set WebKit takes the type from them alone.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
  for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

namespace {

void answer_on_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<SchemeJob*>(data);
  try {
    job->answer = job->handler(job->target);
  } catch (...) {
    job->answer.reset();
  }
  g_task_return_boolean(task, TRUE);
}

// Back on the main loop: the task's source object is the request it holds.
void answered(GObject* source, GAsyncResult* result, gpointer) {
  auto* job = static_cast<SchemeJob*>(g_task_get_task_data(G_TASK(result)));
  finish_scheme_request(WEBKIT_URI_SCHEME_REQUEST(source), job->answer);
}

}  // namespace

void GtkUi::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkUi*>(self_ptr);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string o = self->scheme_origin();
  if (!self->handler_ || !uri.starts_with(o)) {
    std::optional<SchemeResponse> none;
    finish_scheme_request(request, none);
    return;
  }
  std::string target(uri.size() > o.size() ? uri.substr(o.size()) : std::string_view("/"));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (target == kChannelRequestPath && method && std::string_view(method) == "POST") {
    self->on_channel_request(request);
    return;
  }
  auto* job = new SchemeJob{self->handler_, std::move(target), std::nullopt};
  GTask* task = g_task_new(request, nullptr, answered, nullptr);  // holds the request until answered
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<SchemeJob*>(p); });
  g_task_run_in_thread(task, answer_on_worker);
  g_object_unref(task);
}

}  // namespace vexal::ide::platform::gtk
