// UTF-8 checks, lossy decoding, code points and the Unicode White_Space trim: the one copy
// the host, the backend and the bridge use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::common::text {

// The fixed text for bytes that are not UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Appends the UTF-8 bytes of a code point (the caller has checked it is one).
void append_utf8(std::string& out, std::uint32_t cp);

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

// Length of the longest prefix that does not end inside a sequence cut short (for cutting
// text at a byte limit without splitting a character).
std::size_t complete_prefix(std::string_view bytes);

// The text split into code points; a byte that does not decode is a piece of its own.
std::vector<std::string_view> code_points(std::string_view bytes);

}  // namespace vexal::common::text
