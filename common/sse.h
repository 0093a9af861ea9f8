// Reader of a text/event-stream body (server-sent events): LF, CR and CRLF line ends, data
// lines joined with LF, the event name ("message" when none is named) and id, and the last id
// and reconnection delay ("retry") the stream gave, which a reader resuming it needs. Bytes are
// scanned once however they are split, and a line or an event's data longer than the limit
// ends the stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexal::common::sse {

struct Event {
  std::string event;  // "message" when the stream named none
  std::string data;
  std::string id;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::size_t max_line) : max_line_(max_line) {}

  // Hands each complete event to `on_event`, which may return false to stop. False once
  // stopped or once a line or an event passed the limit (then overflowed() is true).
  template <class F>
  bool feed(std::string_view bytes, F&& on_event) {
    if (stopped_) return false;
    buffer_.append(bytes);
    std::string_view line;
    while (next_line(line)) {
      if (!take_line(line, on_event)) return false;
    }
    if (buffer_.size() - start_ > max_line_) {
      overflowed_ = stopped_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
      return false;
    }
    compact();
    return true;
  }

  // The end of the stream: a last line and event without their line end.
  template <class F>
  bool finish(F&& on_event) {
    if (stopped_) return false;
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = scanned_ = 0;
    if (!rest.empty() && !take_line(rest, on_event)) return false;
    return take_line({}, on_event);
  }

  bool overflowed() const { return overflowed_; }
  // The last "id" field read (also one of an event without data): where a resumed stream goes on.
  const std::string& last_id() const { return id_; }
  // The last "retry" field of ASCII digits, in milliseconds; -1 when the stream gave none.
  long long retry_ms() const { return retry_ms_; }

 private:
  template <class F>
  bool take_line(std::string_view line, F& on_event) {
    if (!line.empty()) {
      field(line);
      // Many short data lines must not build an event past the limit either.
      if (data_.size() <= max_line_) return true;
      overflowed_ = stopped_ = true;
      data_.clear();
      return false;
    }
    if (!has_data_) {
      event_.clear();
      return true;
    }
    Event ev{event_.empty() ? "message" : std::move(event_), std::move(data_), id_};
    event_.clear();
    data_.clear();
    has_data_ = false;
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Event&>>) {
      on_event(ev);
    } else if (!on_event(ev)) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  bool next_line(std::string_view& line);
  void field(std::string_view line);
  void compact();

  std::size_t max_line_ = 64u << 20;
  std::string buffer_;
  std::size_t start_ = 0;    // where the current line begins
  std::size_t scanned_ = 0;  // bytes from start_ on that hold no line end
  std::string event_, data_, id_;
  long long retry_ms_ = -1;
  bool has_data_ = false, stopped_ = false, overflowed_ = false, pending_cr_ = false;
};

}  // namespace vexal::common::sse
