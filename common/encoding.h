// Byte encodings: base64 (padded) and base64url (unpadded) of RFC 4648, base32 for
// authenticator secrets, hex, and the percent-decoding of URL paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexal::common::encoding {

std::string base64(std::string_view bytes);
std::string base64url(std::string_view bytes);
// Accepts the standard alphabet's '+' and '/' too, and trailing '=' padding.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base32(std::string_view bytes);
// Case-insensitive; '=' and spaces are skipped.
std::optional<std::string> base32_decode(std::string_view text);
std::string hex(std::string_view bytes);
// The value of one hexadecimal digit of either case, or -1.
int hex_digit(char c);
// An even count of hexadecimal digits of either case; nothing otherwise.
std::optional<std::string> hex_decode(std::string_view text);

// "%XX" becomes the byte XX; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace vexal::common::encoding
