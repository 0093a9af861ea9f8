/*
 * Stateless helpers for time, hashing, random values and text. Digests come back as raw bytes in a
 * std::string and become hex only where that is asked for. The text helpers work byte by byte on
 * ASCII and do not depend on the locale. Random values come from the common source, and its error
 * result is turned into an exception here.
 */
#include "util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <stdexcept>
#include <thread>

#include "common/random.h"

namespace vexal::backend {

int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep_ms(int64_t ms) const {
  // Zero and negative waits return at once.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // The length is passed because a digest can contain zero bytes, which would otherwise end the
  // string early.
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

// Shared by both hashes: the length HMAC reports, 32 for SHA-256 or 20 for SHA-1, sizes the
// result.
static std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) { return hmac(EVP_sha256(), key, data); }
std::string hmac_sha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }

std::string random_bytes(size_t n) {
  auto bytes = common::encoding::random_bytes(n);
  if (!bytes) throw std::runtime_error(bytes.error);
  return std::move(*bytes);
}

std::string random_token(std::string_view prefix) {
  auto text = common::encoding::random_base64url(32);
  if (!text) throw std::runtime_error(text.error);
  return std::string(prefix) + *text;
}

std::string iso8601(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // A four-digit year makes 20 characters plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t week_start_monday_utc(int64_t t) {
  // Integer division rounds toward zero, so times before 1970 are shifted first to round down: t =
  // -1 gives (-1 - 86399) / 86400 = -1, the day before day 0.
  int64_t day = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  // 1970-01-01 was a Thursday: day 0 has weekday index 3 counting from Monday.
  int64_t weekday = ((day % 7) + 7 + 3) % 7;
  // For t = 0 the weekday is 3, so the result is -3 * 86400 = -259200, the midnight that began
  // Monday 1969-12-29.
  return (day - weekday) * 86400;
}

std::string trim_ascii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\f' || s[b] == '\v')) ++b;
  // Stops at b, so text made of whitespace alone gives an empty string.
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\f' ||
                   s[e - 1] == '\v'))
    --e;
  return std::string(s.substr(b, e - b));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string url_encode(std::string_view s) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 still give table indexes from 0 to 15 below: 0xC3 becomes
  // %C3.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  // A single pass over the input, so the ampersand that begins an entity just written is not
  // escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_json(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.rfind("127.", 0) == 0;
}

}  // namespace vexal::backend
