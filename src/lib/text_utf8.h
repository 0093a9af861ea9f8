// UTF-8 checks, lossy decoding and the Unicode White_Space trim used by every
// native command that reads or trims text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexal::text {

// The fixed text for bytes that are not UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

bool is_valid_utf8(std::string_view bytes);

// Decodes like the WHATWG decoder: every maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes White_Space code points at both ends (not U+200B, not U+FEFF).
// Expects valid UTF-8; stops at the first byte sequence that does not decode.
std::string_view trim_white_space(std::string_view utf8);

// True when the text is empty after trim_white_space.
inline bool is_blank(std::string_view utf8) { return trim_white_space(utf8).empty(); }

// Number of code points of valid UTF-8 text.
std::size_t code_point_count(std::string_view utf8);

// The first `n` code points (never splits a character).
std::string_view first_code_points(std::string_view utf8, std::size_t n);

}  // namespace vexal::text
