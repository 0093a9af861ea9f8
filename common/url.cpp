/*
 * Splits the text of an absolute URL into the fields of Url and builds URL text from them again.
 * parse takes the scheme up to "://", cuts the authority at the first '/', '?' or '#', then takes
 * userinfo, host and port out of it in that order; the first rule broken ends it with a message
 * that holds the whole input. resolve joins a reference to the base's origin() and path() and
 * returns plain text, not a parsed Url.
 */
#include "common/url.h"

namespace vexal::common::url {
namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

int Url::effective_port() const {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

std::string Url::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(effective_port());
}

std::string Url::path() const {
  auto q = path_query.find_first_of("?#");
  return q == std::string::npos ? path_query : path_query.substr(0, q);
}

Result<Url> parse(std::string_view text) {
  const std::string whole(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Result<Url>::fail("relative URL without a base: " + whole);
  Url u;
  for (char c : text.substr(0, sep)) {
    if (!scheme_char(c)) return Result<Url>::fail("invalid URL scheme: " + whole);
    u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    u.path_query = std::string(rest.substr(end));
    if (u.path_query[0] != '/') u.path_query.insert(0, "/");
  }
  // The last '@' ends the userinfo, so a@b@h has userinfo a@b and host h.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Result<Url>::fail("invalid host: " + whole);
    u.host = std::string(authority.substr(1, close - 1));
    for (char c : u.host)
      if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
        return Result<Url>::fail("invalid host: " + whole);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Result<Url>::fail("invalid host: " + whole);
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (u.host.empty()) return Result<Url>::fail("empty host: " + whole);
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '[' || c == ']' || c == '@' ||
        static_cast<unsigned char>(c) == 0x7F || (c == ':' && authority[0] != '['))
      return Result<Url>::fail("invalid host: " + whole);
  if (has_port) {
    // Five digits at most keep p at 99999 or below, so the sum cannot overflow before the range
    // check; leading zeros count towards the five.
    if (port_text.empty() || port_text.size() > 5) return Result<Url>::fail("invalid port number: " + whole);
    unsigned p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return Result<Url>::fail("invalid port number: " + whole);
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p == 0 || p > 65535) return Result<Url>::fail("invalid port number: " + whole);
    u.port = static_cast<std::uint16_t>(p);
  }
  return Result<Url>::ok(std::move(u));
}

std::string resolve(const Url& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return std::string(ref);
  if (!ref.empty() && ref[0] == '/') return base.origin() + std::string(ref);
  std::string dir = base.path();
  // Keeps the base path up to its last slash: base /a/b with reference c gives /a/c. path() has
  // dropped the query, so a slash in there is not taken for a folder.
  dir = dir.substr(0, dir.rfind('/') + 1);
  return base.origin() + dir + std::string(ref);
}

}  // namespace vexal::common::url
