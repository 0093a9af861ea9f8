/*
 * Builds the event frames sent to the page and cuts a text into small pieces. The typed helpers
 * wrap their argument in a JSON object, empty for done, and leave the framing to sse_event.
 */
#include "sse.h"

namespace vexal::backend {

std::string sse_event(std::string_view type, const Json& data) {
  std::string out = "event: ";
  out += type;
  out += "\ndata: ";
  out += dump_json(data);  // compact JSON escapes every line break, so one data line suffices
  out += "\n\n";
  return out;
}

std::string sse_content(std::string_view text) { return sse_event("content", Json{{"text", std::string(text)}}); }
std::string sse_reasoning(std::string_view text) { return sse_event("reasoning", Json{{"text", std::string(text)}}); }
std::string sse_done() { return sse_event("done", Json::object()); }
std::string sse_error(std::string_view message) { return sse_event("error", Json{{"error", std::string(message)}}); }

std::vector<std::string> cut_into_pieces(std::string_view text) {
  static const int kSizes[] = {3, 7, 1, 12, 5, 16, 2, 9, 4, 14, 6, 11, 8, 15, 10, 13};
  std::vector<std::string> out;
  auto cps = common::text::code_points(text);
  size_t i = 0, k = 0;
  while (i < cps.size()) {
    // The last piece takes whatever is left: 12 code points give pieces of 3, 7, 1 and 1, and an
    // empty text gives none. Counting code points keeps a multi-byte character whole.
    size_t n = std::min<size_t>(kSizes[k++ % 16], cps.size() - i);
    std::string piece;
    for (size_t j = 0; j < n; ++j) piece += cps[i + j];
    out.push_back(std::move(piece));
    i += n;
  }
  return out;
}

}  // namespace vexal::backend
