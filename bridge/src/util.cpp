#include "util.hpp"

#include <sodium.h>

#include <chrono>

namespace vexal::bridge {

std::optional<Json> parse_json_limited(std::string_view text) {
  // Count nesting outside strings before handing the text to the parser.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return std::nullopt;
    } else if (c == ']' || c == '}')
      --depth;
  }
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xC2 && c <= 0xDF) ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      ok = (d & 0xC0) == 0x80;
      if (k == 1 && ok) {  // overlong forms, surrogates and values past U+10FFFF
        if (c == 0xE0)
          ok = d >= 0xA0;
        else if (c == 0xED)
          ok = d < 0xA0;
        else if (c == 0xF0)
          ok = d >= 0x90;
        else if (c == 0xF4)
          ok = d < 0x90;
      }
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<Json> parse_peer_json(std::string_view text) {
  if (auto v = parse_json_limited(text)) return v;
  std::string repaired = repair_utf8(text);
  if (repaired == text) return std::nullopt;
  return parse_json_limited(repaired);
}

bool is_well_formed_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool secret_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string server_id_from_name(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-';
      out += keep ? l : '_';
      ++i;
      continue;
    }
    size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    std::string_view ch = name.substr(i, len);
    i += len;
    // The two code points whose lower case in JavaScript contains an ASCII letter.
    if (ch == "\xE2\x84\xAA") {  // KELVIN SIGN -> "k"
      out += 'k';
    } else if (ch == "\xC4\xB0") {  // CAPITAL I WITH DOT ABOVE -> "i" + U+0307
      out += "i_";
    } else {
      out += (len == 4) ? "__" : "_";  // one "_" per UTF-16 unit
    }
  }
  return out;
}

namespace {
// Length of a Unicode White_Space character at the start of s, or 0.
size_t ws_len_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static const char* const kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                       "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* m : kMulti)
    if (s.substr(0, std::char_traits<char>::length(m)) == m) return std::char_traits<char>::length(m);
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}
size_t ws_len_back(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (ws_len_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}
}  // namespace

std::string trim_white_space(std::string_view s) {
  while (size_t n = ws_len_front(s)) s.remove_prefix(n);
  while (size_t n = ws_len_back(s)) s.remove_suffix(n);
  return std::string(s);
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Url::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port);
}

std::string Url::path() const {
  auto q = path_query.find_first_of("?#");
  return q == std::string::npos ? path_query : path_query.substr(0, q);
}

std::optional<Url> parse_url(std::string_view text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  for (char c : text.substr(0, sep)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  u.path_query = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.path_query.empty() && u.path_query[0] != '/') u.path_query = "/" + u.path_query;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return std::nullopt;
  if (!port_text.empty()) {
    int p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
      if (p > 65535) return std::nullopt;
    }
    if (p == 0) return std::nullopt;
    u.port = p;
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  return u;
}

std::string resolve_url(const Url& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return std::string(ref);
  if (!ref.empty() && ref[0] == '/') return base.origin() + std::string(ref);
  std::string dir = base.path();
  dir = dir.substr(0, dir.rfind('/') + 1);
  return base.origin() + dir + std::string(ref);
}

bool SseParser::next_line(std::string& line) {
  for (size_t i = 0; i < buffer_.size(); ++i) {
    char c = buffer_[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 == buffer_.size()) return false;  // wait: may be \r\n
      line.assign(buffer_, 0, i);
      size_t skip = (c == '\r' && buffer_[i + 1] == '\n') ? 2 : 1;
      buffer_.erase(0, i + skip);
      return true;
    }
  }
  return false;
}

void SseParser::take_field(const std::string& line) {
  if (line[0] == ':') return;  // comment / keep-alive
  auto colon = line.find(':');
  std::string field = line.substr(0, colon);
  std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);
  if (field == "event")
    event_ = value;
  else if (field == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "id")
    id_ = value;
}

}  // namespace vexal::bridge
