#include "sse.hpp"

namespace vexal {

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
  auto cps = utf8_code_points(text);
  size_t i = 0, k = 0;
  while (i < cps.size()) {
    size_t n = std::min<size_t>(kSizes[k++ % 16], cps.size() - i);
    std::string piece;
    for (size_t j = 0; j < n; ++j) piece += cps[i + j];
    out.push_back(std::move(piece));
    i += n;
  }
  return out;
}

bool SseReader::feed(std::string_view bytes) {
  buf_ += bytes;
  size_t start = 0;
  while (true) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view l(buf_.data() + start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    start = nl + 1;
    if (!line(l)) {
      buf_.clear();
      return false;
    }
  }
  buf_.erase(0, start);
  return true;
}

bool SseReader::finish() {
  if (!buf_.empty()) {
    std::string rest = std::move(buf_);
    buf_.clear();
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    if (!line(rest)) return false;
  }
  return line("");
}

bool SseReader::line(std::string_view l) {
  if (l.empty()) {
    if (!has_data_) return true;
    has_data_ = false;
    std::string d = std::move(data_);
    data_.clear();
    return on_data_(d);
  }
  if (l.substr(0, 5) == "data:") {
    std::string_view v = l.substr(5);
    if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (has_data_) data_ += '\n';
    data_ += v;
    has_data_ = true;
  }
  return true;
}

}  // namespace vexal
