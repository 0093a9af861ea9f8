// The byte-level steps of the canonical JSON writer (json_canonical.h): runs of bytes a string
// copies as they are, UTF-8 sequences checked as the reader checks them, and the writer's escapes.
// Inline: they run for every byte of every string. Internal to common's JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexal::common::json::detail {

inline constexpr char kHex[] = "0123456789abcdef";

// Bytes a string copies without a second look: ASCII but '"', '\\' and
// U+0000..U+001F. The bytes of a longer character are checked one by one.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
};
inline constexpr PlainTable kPlain;

// Length of the run of plain bytes at the start of [p, end), eight at a time.
// Of the bytes the word test flags, the lowest is always a true '"', '\\' or
// byte below 0x20 (false flags can only sit above a true one), so its place
// ends the run without a second look.
inline std::size_t plain_run(const char* p, const char* end) {
  const char* start = p;
#if defined(__SSE2__)
  // Sixteen at a time where the processor has it (every x86-64 does).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(w, below), below));
    if (const int mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(w))
      return static_cast<std::size_t>(p - start) + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const std::uint64_t special =
        (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w) | w) & highs;
    if (special) return static_cast<std::size_t>(p - start) + (static_cast<unsigned>(__builtin_ctzll(special)) >> 3);
    p += 8;
  }
  while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<std::size_t>(p - start);
}

// Length of the well-formed UTF-8 character that starts at p (a byte of 0x80
// or more), 0 when there is none: the reader's rules (no overlong form, no
// surrogate, nothing past U+10FFFF).
inline std::size_t utf8_sequence(const char* p, const char* end) {
  const auto b = [&](std::ptrdiff_t k) { return static_cast<unsigned char>(p[k]); };
  const unsigned lead = b(0);
  std::size_t n;
  unsigned lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  if (end - p < static_cast<std::ptrdiff_t>(n)) return 0;
  if (b(1) < lower || b(1) > upper) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(static_cast<std::ptrdiff_t>(k)) < 0x80 || b(static_cast<std::ptrdiff_t>(k)) > 0xBF) return 0;
  return n;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The writer's form of one code point below U+0020, '"' or '\\'.
inline void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace vexal::common::json::detail
