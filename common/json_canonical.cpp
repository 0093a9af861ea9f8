/*
 * Rewrites JSON text as compact canonical text in one recursive-descent pass, without building a
 * tree of values. Canonical keeps a read position in the source and one output string; value picks
 * a method by the next character, and each method checks the grammar, moves the position on and
 * appends what it accepts. Objects are written in source order first and rearranged only if their
 * keys are out of order or repeated. Any failure ends the whole pass and the partial output is
 * discarded. The free functions reject a byte-order mark and start a fresh pass for each call;
 * decode_canonical_string undoes the escaping of one resulting string.
 */
#include "common/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/json_strict.h"
#include "common/json_string_bytes.h"
#include "common/utf8.h"

namespace vexal::common::json {
namespace {

using detail::append_escaped;
using detail::hex_value;
using detail::plain_run;
using detail::utf8_sequence;

// Serves one pass only, as the result is moved out. It holds a view of the source, which must
// outlive it. Unless noted otherwise, a method that returns false leaves i_ and out_ wherever it
// stopped.
class Canonical {
 public:
  // Depth counts open objects and arrays, the outermost being 1, so a visit_depth of 0 matches no
  // object.
  Canonical(std::string_view text, MemberVisitor* visitor, std::size_t visit_depth,
            std::vector<std::size_t>* element_ends = nullptr)
      : s_(text), visitor_(visitor), visit_depth_(visit_depth), ends_(element_ends) {
    out_.reserve(text.size());
  }

  std::optional<std::string> run() {
    skip_ws();
    if (!value(0)) return std::nullopt;
    skip_ws();
    // Anything but whitespace after the value fails, as in "{} 1".
    if (i_ != s_.size()) return std::nullopt;
    return std::move(out_);
  }

  // A top-level object's members in text order, each value in its own text.
  std::optional<std::vector<CanonicalMember>> run_members() {
    // Unlike object, this neither sorts nor drops repeated keys: {"b":1,"a":2,"b":3} gives three
    // members in that order.
    std::vector<CanonicalMember> members;
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != '{') return std::nullopt;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
        CanonicalMember m;
        // string writes the key to out_ as well; only its decoded form is wanted here, so that
        // text is thrown away.
        out_.clear();
        if (!string(&m.key)) return std::nullopt;
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
        ++i_;
        skip_ws();
        out_ = std::string();
        out_.reserve(s_.size() - i_);  // only what is written is touched
        // The outer object counts as one level, so nesting is limited exactly as in run.
        if (!value(1)) return std::nullopt;
        m.value = std::move(out_);
        members.push_back(std::move(m));
        skip_ws();
        if (i_ >= s_.size()) return std::nullopt;
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (s_[i_] != '}') return std::nullopt;
        ++i_;
        break;
      }
    }
    skip_ws();
    if (i_ != s_.size()) return std::nullopt;
    return members;
  }

 private:
  // Offsets rather than views, because out_ may move in memory while later members are appended.
  struct Member {
    std::string key;                      // decoded, for the order
    std::size_t start, value_start, end;  // in out_: the "key":value text and where its value begins
    std::size_t source_start, source_end;
  };

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // depth is the number of containers already open around this value. Whatever starts no other
  // kind is left to number, which rejects it if it is not one.
  bool value(std::size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // What follows the word is not looked at: in "truex" the caller finds the x where it expects a
  // comma, a bracket or the end.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    out_ += word;
    i_ += word.size();
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    bool negative = false, integral = true;
    if (i_ < s_.size() && s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digits = [&] {
      std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ >= s_.size()) return false;
    // A leading zero stands alone: for "012" only the 0 is taken, and the caller then fails on the
    // 1.
    if (s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (digits() == 0) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    if (integral) {
      // As the reader keeps them: a signed or unsigned 64-bit integer, "-0" as 0.
      const char* first = token.data();
      const char* last = first + token.size();
      if (negative) {
        std::int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out_ += std::to_string(v);
          return true;
        }
      } else {
        // 18446744073709551615 still fits and is copied; one more does not, and goes on to the
        // conversion to a double below.
        std::uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out_.append(token);  // no sign and no leading zero: already as written
          return true;
        }
      }
    }
    // Fractions, exponents and integers out of range become doubles: written as the writer does.
    try {
      out_ += Json::parse(token).dump();
    } catch (...) {
      return false;
    }
    return true;
  }

  // A string at i_ into out_ in the writer's form; its decoded bytes into
  // `decoded` when asked (object keys).
  bool string(std::string* decoded) {
    // Keys skip the quick copy because it yields no decoded bytes.
    if (!decoded && copy_whole_string()) return true;
    ++i_;  // the opening quote
    out_.push_back('"');
    for (;;) {
      const std::size_t run = i_;
      i_ += plain_run(s_.data() + i_, s_.data() + s_.size());
      out_.append(s_.data() + run, i_ - run);
      if (decoded) decoded->append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        out_.push_back('"');
        return true;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        const std::size_t n = utf8_sequence(s_.data() + i_, s_.data() + s_.size());
        // Malformed UTF-8 makes the whole text fail; nothing is replaced.
        if (n == 0) return false;
        out_.append(s_.data() + i_, n);
        if (decoded) decoded->append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      if (c != '\\') return false;  // a raw control character
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_];
      // The short escapes the writer keeps as they are: copied, not decoded.
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        out_.append(s_.data() + i_ - 1, 2);
        ++i_;
        if (decoded) {
          // The two arrays run in parallel: 'n' is at index 4 of kFrom, and index 4 of kTo is the
          // newline.
          static constexpr char kFrom[] = "\"\\bfnrt", kTo[] = "\"\\\b\f\n\r\t";
          decoded->push_back(kTo[std::strchr(kFrom, e) - kFrom]);
        }
        continue;
      }
      std::uint32_t cp;
      switch (s_[i_++]) {
        case '"':
          cp = '"';
          break;
        case '\\':
          cp = '\\';
          break;
        case '/':
          cp = '/';
          break;
        case 'b':
          cp = '\b';
          break;
        case 'f':
          cp = '\f';
          break;
        case 'n':
          cp = '\n';
          break;
        case 'r':
          cp = '\r';
          break;
        case 't':
          cp = '\t';
          break;
        case 'u': {
          int unit = hex4();
          if (unit < 0) return false;
          cp = static_cast<std::uint32_t>(unit);
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            int low = hex4();
            // The lower bound also catches the -1 that hex4 returns for bad digits.
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          }
          break;
        }
        default:
          return false;
      }
      if (cp < 0x20 || cp == '"' || cp == '\\')
        append_escaped(out_, static_cast<unsigned char>(cp));
      else
        text::append_utf8(out_, cp);
      if (decoded) text::append_utf8(*decoded, cp);
    }
  }

  // Most strings are already in the writer's form: no "\\u" and no "\\/"
  // escape. Such a string is checked and copied whole; false (nothing
  // consumed) for any other, which the general loop then takes.
  bool copy_whole_string() {
    // Works on its own pointer and touches i_ and out_ only at the end, so the general loop can
    // start again from the opening quote. Malformed strings also return false here, and that loop
    // then rejects them.
    const char* begin = s_.data() + i_;
    const char* end = s_.data() + s_.size();
    const char* p = begin + 1;
    for (;;) {
      p += plain_run(p, end);
      if (p >= end) return false;
      if (*p == '"') break;
      if (static_cast<unsigned char>(*p) >= 0x80) {
        const std::size_t n = utf8_sequence(p, end);
        if (n == 0) return false;
        p += n;
        continue;
      }
      if (*p != '\\' || p + 1 >= end) return false;
      const char e = p[1];
      if (e != '"' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
      p += 2;
    }
    ++p;
    out_.append(begin, static_cast<std::size_t>(p - begin));
    i_ += static_cast<std::size_t>(p - begin);
    return true;
  }

  // Reads four hex digits, so 00e9 gives 14 * 16 + 9 = 233. On a bad digit or too few characters
  // it returns -1 and leaves i_ in place.
  int hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex_value(s_[i_ + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  bool array(std::size_t depth) {
    // The depth limit also bounds the recursion, and with it the stack that deeply nested input
    // can use.
    if (depth > kMaxDepth) return false;
    ++i_;
    out_.push_back('[');
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      skip_ws();
      if (!value(depth)) return false;
      // The offset just past the element in out_. For "[1, 22]" the output is "[1,22]" and the
      // offsets are 2 and 5. Objects inside the element are already in order by now, so later work
      // does not shift it.
      if (ends_ && depth == 1) ends_->push_back(out_.size());
      skip_ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        out_.push_back(',');
        continue;
      }
      if (s_[i_] != ']') return false;
      ++i_;
      out_.push_back(']');
      return true;
    }
  }

  // Each member is written as it is read, with its offsets noted; `open` marks where the object
  // begins so that reorder can replace it.
  bool object(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    const std::size_t open = out_.size();
    ++i_;
    out_.push_back('{');
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out_.push_back('}');
      if (visitor_ && depth == visit_depth_) visitor_->object_end();
      return true;
    }
    std::vector<Member> members;
    bool ordered = true;  // keys strictly ascending so far: the text can stay as written
    for (;;) {
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      Member m;
      m.start = out_.size();
      if (!string(&m.key)) return false;
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      out_.push_back(':');
      skip_ws();
      m.value_start = out_.size();
      m.source_start = i_;
      if (!value(depth)) return false;
      m.source_end = i_;
      m.end = out_.size();
      // The comparison is strict, so equal keys also count as out of order, and reorder then
      // removes the repeats. Keys are compared by their decoded bytes, so a key written with
      // escapes sorts like the same key written plainly.
      if (!members.empty() && !(members.back().key < m.key)) ordered = false;
      members.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        out_.push_back(',');
        continue;
      }
      if (s_[i_] != '}') return false;
      ++i_;
      out_.push_back('}');
      break;
    }
    // The visitor is called before reordering, so it sees the members in source order, repeats
    // included. The values are views into out_, which changes afterwards, so they hold only during
    // the call. An error later in the text can still fail the pass after these calls were made.
    if (visitor_ && depth == visit_depth_) {
      for (const auto& m : members)
        visitor_->member(m.key, std::string_view(out_).substr(m.value_start, m.end - m.value_start),
                         s_.substr(m.source_start, m.source_end - m.source_start));
      visitor_->object_end();
    }
    if (!ordered) reorder(open, members);
    return true;
  }

  // Rewrites the object that starts at `open` with its members by key, the
  // last of equal keys kept (as the reader keeps them).
  void reorder(std::size_t open, std::vector<Member>& members) {
    // Sorts indexes, stably, so equal keys stay in source order. For {"b":1,"a":2,"b":3} the order
    // is 1, 0, 2; index 0 is skipped because the next key is equal, which leaves {"a":2,"b":3}.
    std::vector<std::size_t> order(members.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    // One buffer can serve all objects: inner ones are finished before the outer one is reordered,
    // so two never need it together.
    std::string& text = scratch_;
    text.clear();
    text.push_back('{');
    bool first = true;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && members[order[k + 1]].key == members[order[k]].key) continue;
      const Member& m = members[order[k]];
      if (!first) text.push_back(',');
      first = false;
      text.append(out_, m.start, m.end - m.start);
    }
    text.push_back('}');
    out_.resize(open);
    out_.append(text);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string out_;
  std::string scratch_;  // an object being put in order
  MemberVisitor* visitor_;
  std::size_t visit_depth_;
  std::vector<std::size_t>* ends_;  // of the outermost array's elements, when asked
};

bool has_byte_order_mark(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

}  // namespace

std::optional<std::string> canonical_compact(std::string_view text, MemberVisitor* visitor, std::size_t visit_depth) {
  // As the reader: no byte-order mark.
  if (has_byte_order_mark(text)) return std::nullopt;
  // UTF-8 is checked inside strings as they are copied: outside them the
  // grammar admits ASCII only.
  return Canonical(text, visitor, visit_depth).run();
}

std::optional<std::string> canonical_compact_list(std::string_view text, std::vector<std::size_t>& element_ends) {
  element_ends.clear();
  if (has_byte_order_mark(text)) return std::nullopt;
  auto out = Canonical(text, nullptr, 0, &element_ends).run();
  // front is valid because a successful pass has written at least one character. A text that is
  // valid but not an array is refused too.
  if (!out || out->front() != '[') {
    // A failed pass may already have recorded some offsets.
    element_ends.clear();
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<CanonicalMember>> canonical_members(std::string_view text) {
  if (has_byte_order_mark(text)) return std::nullopt;
  return Canonical(text, nullptr, 0).run_members();
}

// Expects one whole string as the pass above writes it, quotes included. Unescaped bytes are
// copied without checking their UTF-8 again.
std::optional<std::string> decode_canonical_string(std::string_view c) {
  if (c.size() < 2 || c.front() != '"' || c.back() != '"') return std::nullopt;
  std::string out;
  out.reserve(c.size() - 2);
  for (std::size_t i = 1; i + 1 < c.size(); ++i) {
    if (c[i] != '\\') {
      // The run up to the next escape, whole.
      std::size_t stop = c.find('\\', i);
      // Without another escape the run ends at the closing quote. In "ab\n" the run from 1 stops
      // at 3, and i becomes 2 so that the loop's increment lands on the backslash.
      if (stop == std::string_view::npos || stop > c.size() - 1) stop = c.size() - 1;
      out.append(c.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    // At least one character must stand between the backslash and the closing quote.
    if (i + 2 >= c.size()) return std::nullopt;
    switch (c[++i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (i + 4 >= c.size()) return std::nullopt;
        int v = 0;
        for (int k = 1; k <= 4; ++k) {
          int d = hex_value(c[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + d;
        }
        text::append_utf8(out, static_cast<std::uint32_t>(v));
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace vexal::common::json
