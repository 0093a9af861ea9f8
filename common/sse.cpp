#include "common/sse.h"

namespace vexal::common::sse {

bool Reader::next_line(std::string_view& line) {
  // A CR ended the last line; an LF right after it belongs to it.
  if (pending_cr_ && start_ < buffer_.size()) {
    if (buffer_[start_] == '\n') ++start_;
    pending_cr_ = false;
  }
  for (std::size_t i = start_ + scanned_; i < buffer_.size(); ++i) {
    char c = buffer_[i];
    if (c != '\n' && c != '\r') continue;
    line = std::string_view(buffer_).substr(start_, i - start_);
    start_ = i + 1;
    scanned_ = 0;
    if (c == '\r') {
      if (start_ < buffer_.size()) {
        if (buffer_[start_] == '\n') ++start_;
      } else {
        pending_cr_ = true;
      }
    }
    return true;
  }
  scanned_ = buffer_.size() - start_;
  return false;
}

void Reader::field(std::string_view line) {
  if (line[0] == ':') return;  // a comment: keep-alive
  auto colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (name == "event") {
    event_ = value;
  } else if (name == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) id_ = value;
  } else if (name == "retry") {
    // Only digits count; a value too large for a delay anyone would wait is ignored too.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) return;
    retry_ms_ = std::stoll(std::string(value));
  }
}

void Reader::compact() {
  // Consumed bytes go once they are the larger part, so the buffer never grows with the stream.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

}  // namespace vexal::common::sse
