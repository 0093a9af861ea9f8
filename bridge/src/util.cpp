/*
 * Reads text, JSON, names and addresses that come from outside the bridge. Bad input shows as an
 * empty optional, false or the caller's fallback. Peer messages go through parse_json_limited
 * first and are repaired only if that fails; the *_member functions then pick typed values out of
 * the parsed result. The functions keep no shared state.
 */
#include "util.h"

#include "common/json_strict.h"

#include <chrono>

namespace vexal::bridge {

std::optional<Json> parse_json_limited(std::string_view text) {
  // A NUL byte ends nlohmann's input early, so "{}\0junk" would read as "{}".
  if (text.find('\0') != std::string_view::npos || !common::json::within_depth(text)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<Json> parse_peer_json(std::string_view text) {
  // Valid text is parsed as it stands; only refused text pays for the repaired copy.
  if (auto v = parse_json_limited(text)) return v;
  std::string repaired = common::text::utf8_lossy(text);
  // Unchanged text means the failure was not an invalid byte but, say, bad syntax or depth, so a
  // second parse would fail too.
  if (repaired == text) return std::nullopt;
  return parse_json_limited(repaired);
}

std::string string_member(const Json& j, std::string_view key, const std::string& fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_member(const Json& j, std::string_view key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<int64_t> integer_member(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // nlohmann keeps large positive integers as uint64_t: 9223372036854775808, one above INT64_MAX,
  // would come out negative from the cast below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

bool is_well_formed_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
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
    // The lead byte gives the length: C3 A9 is taken as 2 bytes and yields one "_". A stray
    // continuation byte counts as 1, so the loop moves on.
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

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<Url> parse_url(std::string_view text) {
  auto u = common::url::parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  return std::move(*u);
}

}  // namespace vexal::bridge
