// Small helpers shared by the backend: encodings, hashes, random values, time.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/utf8.h"

namespace vexal::backend {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Time in whole seconds and milliseconds since 1970; injected so tests control expiries.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() const = 0;
  int64_t now() const { return now_ms() / 1000; }
  // Waits, or returns early when `stop` turns true; tests make waits instant.
  virtual void sleep_ms(int64_t ms) const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override;
  void sleep_ms(int64_t ms) const override;
};

// The shared encodings (common/encoding.h), used here by their short names.
using common::encoding::base32;
using common::encoding::base32_decode;
using common::encoding::base64url;
using common::encoding::base64url_decode;
using common::encoding::hex;

std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw
std::string hmac_sha1(std::string_view key, std::string_view data);    // raw

// `n` bytes of the system's random source (common/random.h). Throws std::runtime_error, with the
// system's reason, when it gives none: nothing is made of a weaker source, and a request that
// needed them is answered 500.
std::string random_bytes(size_t n);
// A credential: prefix + base64url of 32 random bytes (the same source, the same failure).
std::string random_token(std::string_view prefix);

std::string iso8601(int64_t unix_seconds);  // 2026-01-05T00:00:00Z
int64_t week_start_monday_utc(int64_t unix_seconds);

std::string trim_ascii(std::string_view s);
std::string lower_ascii(std::string_view s);
std::string url_encode(std::string_view s);  // RFC 3986 unreserved kept, space as %20
std::string html_escape(std::string_view s);
// Compact JSON that never throws on bad UTF-8 (replaced by U+FFFD).
std::string dump_json(const Json& j);
std::string dump_json(const OrderedJson& j);

bool is_loopback_host(std::string_view host);

}  // namespace vexal::backend
