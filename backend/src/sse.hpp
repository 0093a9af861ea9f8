// Server-sent events as the page reads them: LF only, one data line of compact JSON per event.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace vexal {

std::string sse_event(std::string_view type, const Json& data);
std::string sse_content(std::string_view text);
std::string sse_reasoning(std::string_view text);
std::string sse_done();
std::string sse_error(std::string_view message);
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

// Cuts text into pieces of 1 to 16 code points, in a fixed repeating sequence of sizes.
std::vector<std::string> cut_into_pieces(std::string_view text);

// Reads an upstream event stream: accepts LF and CRLF line ends, joins data lines with LF,
// and hands each event's data to `on_data` (which returns false to stop).
class SseReader {
 public:
  explicit SseReader(std::function<bool(const std::string& data)> on_data) : on_data_(std::move(on_data)) {}
  bool feed(std::string_view bytes);  // false once the callback asked to stop
  bool finish();                      // a last event without its blank line

 private:
  bool line(std::string_view l);
  std::function<bool(const std::string&)> on_data_;
  std::string buf_, data_;
  bool has_data_ = false;
};

}  // namespace vexal
