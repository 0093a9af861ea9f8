// The app's own scheme (vexal://localhost/...), answered from memory by the host's handler.
#include "platform/linux/gtk_internal.h"

namespace vexal::platform::gtk {

void GtkUi::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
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
    OwnedError error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(answer->body.data(), answer->body.size()));
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer->body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer->status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
  // Once headers are set WebKit takes the type from them alone.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
  for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace vexal::platform::gtk
