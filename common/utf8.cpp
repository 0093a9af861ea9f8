/*
 * Checks, decodes, encodes and cuts UTF-8 text. Decoder takes one byte at a time and holds the
 * state of a sequence between calls; validation, lossy decoding and decode_at are loops over it,
 * and trimming and splitting rest on those. Input that ends while feed still answers kMore was cut
 * short, which each loop has to handle itself, since feed reports no error for it. Counting and
 * prefix cutting look at the top bits of bytes without decoding.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace vexal::common::text {
namespace {

// Incremental decoder that follows the WHATWG UTF-8 decoder: a byte that does
// not fit is one error and is looked at again as the start of a new sequence.
struct Decoder {
  std::uint32_t cp = 0;
  int needed = 0;
  int seen = 0;
  // The range the next continuation byte must lie in. Some lead bytes narrow it for the byte right
  // after them; otherwise it is 0x80 to 0xBF.
  unsigned lower = 0x80, upper = 0xBF;

  // The three markers lie above 0x10FFFF, the last code point, so they cannot be mistaken for a
  // decoded one.
  static constexpr std::uint32_t kError = 0xFFFFFFFF;
  static constexpr std::uint32_t kMore = 0xFFFFFFFE;
  static constexpr std::uint32_t kAgain = 0xFFFFFFFD;  // error; feed the same byte again

  std::uint32_t feed(unsigned b) {
    if (needed == 0) {
      if (b <= 0x7F) return b;
      if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0 a byte below A0 would spell a code point that fits in two bytes; after ED one
        // above 9F would give a surrogate. F0 and F4 below do the same for overlong forms and for
        // values past 0x10FFFF.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        return kError;
      }
      return kMore;
    }
    if (b < lower || b > upper) {
      // The state is cleared before the same byte is fed again, so it is then read as a first byte
      // and cannot give kAgain twice.
      reset();
      return kAgain;
    }
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen < needed) return kMore;
    std::uint32_t out = cp;
    reset();
    return out;
  }
  void reset() {
    cp = 0;
    needed = seen = 0;
    lower = 0x80;
    upper = 0xBF;
  }
};

// Decodes the code point that starts at `i` of valid text; returns its length, 0 if invalid.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  Decoder d;
  for (std::size_t j = i; j < s.size(); ++j) {
    std::uint32_t r = d.feed(static_cast<unsigned char>(s[j]));
    if (r == Decoder::kMore) continue;
    if (r == Decoder::kError || r == Decoder::kAgain) return 0;
    cp = r;
    return j - i + 1;
  }
  return 0;
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  Decoder d;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    if (d.needed == 0) {
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) break;
        p += 8;
      }
      if (p == end) break;
    }
    std::uint32_t r = d.feed(static_cast<unsigned char>(*p++));
    if (r == Decoder::kError || r == Decoder::kAgain) return false;
  }
  return d.needed == 0;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  Decoder d;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint32_t r = d.feed(static_cast<unsigned char>(bytes[i]));
    if (r == Decoder::kMore) continue;
    if (r == Decoder::kError) {
      out += "\xEF\xBF\xBD";
    } else if (r == Decoder::kAgain) {
      out += "\xEF\xBF\xBD";
      // i is at least 1 here, because kAgain needs an earlier lead byte. E2 82 41 gives one U+FFFD
      // and then "A".
      --i;  // the byte starts over
    } else {
      append_utf8(out, r);
    }
  }
  if (d.needed != 0) out += "\xEF\xBF\xBD";
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(s, begin, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte of the last character. The decoded
    // length must reach exactly to end, or stray bytes after a shorter character would be cut off
    // with it.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t len = decode_at(s, start, cp);
    if (len != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where character n + 1 starts, so the continuation bytes of character n stay
      // in; n = 0 gives an empty view.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::size_t complete_prefix(std::string_view s) {
  // A cut-off sequence starts at most three bytes from the end.
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // For "a" E2 82 the lead byte is found at back = 2 but needs 3 bytes, so the result is 1. A
    // sequence that is whole keeps the full length.
    return len > back ? n - back : n;
  }
  return n;
}

std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The lead byte only suggests a length; if the bytes do not bear it out, one byte is taken and
    // the next is tried as a new start. The pieces are views into s and must not outlive its
    // bytes.
    if (len > 1 && (i + len > s.size() || !is_valid_utf8(s.substr(i, len)))) len = 1;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace vexal::common::text
