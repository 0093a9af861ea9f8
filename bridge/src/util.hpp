#pragma once
// Small helpers shared by the bridge's parts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexal::bridge {

// Ordered, so tool descriptors and records keep the order in which they were built or received.
using Json = nlohmann::ordered_json;

// Deepest nesting accepted from a peer or a request body; nlohmann's writer recurses, so an
// unbounded depth would let one request crash the bridge.
inline constexpr int kMaxJsonDepth = 128;

// Compact JSON text; invalid UTF-8 from a peer is replaced rather than thrown on.
inline std::string to_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Parses one JSON text, refusing nesting deeper than kMaxJsonDepth. Empty on any failure.
std::optional<Json> parse_json_limited(std::string_view text);

// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string repair_utf8(std::string_view text);
// For messages from MCP servers: a message with a stray invalid byte (a tool that read a
// binary file, say) is repaired rather than dropped, so its caller is not left waiting.
std::optional<Json> parse_peer_json(std::string_view text);

// True when the text is exactly 64 lower-case hexadecimal digits.
bool is_well_formed_token(std::string_view token);

// Constant-time equality for secrets (length is not secret).
bool secret_equals(std::string_view a, std::string_view b);

// The page's offline id rule: name.toLowerCase().replace(/[^a-z0-9_-]/g, "_"), per UTF-16 unit.
std::string server_id_from_name(std::string_view name);

// Unicode White_Space trim at both ends (UTF-8).
std::string trim_white_space(std::string_view s);

int64_t now_ms();

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;
  std::string path_query;      // starts with "/"
  std::string origin() const;  // scheme://host:port as httplib::Client takes it
  std::string path() const;    // path_query without the query
};
std::optional<Url> parse_url(std::string_view text);
// Resolves a reference (absolute URL, absolute path or relative path) against a base URL.
std::string resolve_url(const Url& base, std::string_view ref);

// Incremental parser of a text/event-stream body.
class SseParser {
 public:
  struct Event {
    std::string event;  // "message" when the stream named none
    std::string data;
    std::string id;
  };
  template <class F>
  void feed(std::string_view chunk, F&& on_event) {
    buffer_.append(chunk);
    std::string line;
    while (next_line(line)) {
      if (line.empty()) {
        if (has_data_) {
          Event ev{event_.empty() ? "message" : event_, data_, id_};
          on_event(ev);
        }
        event_.clear();
        data_.clear();
        has_data_ = false;
        continue;
      }
      take_field(line);
    }
  }

 private:
  bool next_line(std::string& line);
  void take_field(const std::string& line);
  std::string buffer_, event_, data_, id_;
  bool has_data_ = false;
};

}  // namespace vexal::bridge
