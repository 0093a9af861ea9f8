/*
 * Turns JSON text into a value under stricter rules than nlohmann's own, and turns values back
 * into compact text. Reading runs cheap byte checks first (byte-order mark, UTF-8, NUL), then a
 * scan for depth and offsets, and only then nlohmann's SAX parser, whose events build the value
 * and show whether an error came after it was complete. The scan's offsets and the parser's events
 * are joined to give error positions and details about top-level keys. Writing and depth measuring
 * walk the value with an explicit stack instead of recursion.
 */
#include "common/json_strict.h"

#include <utility>

#include "common/utf8.h"

namespace vexal::common::json {
namespace {

// One pass over the bytes, outside strings, for what nlohmann does not offer:
// the depth limit with a position, the end of a top-level container, and where
// each key of a top-level object ends.
struct Scan {
  // Offset of the first bracket that goes past the limit; npos means the limit was kept.
  std::size_t too_deep_at = std::string_view::npos;
  // Offset just after the bracket that first brings the depth back to 0; npos when no container
  // closes.
  std::size_t container_end = std::string_view::npos;
  std::vector<std::size_t> key_ends;
};

// Tracks only strings and bracket depth, so it does not validate: a '}' may close a '[' here, and
// the parser reports that later. In {"a":"b"} the first string is a key and its end is recorded as
// 4; the second is not, because expect_key was cleared and only a comma at depth 1 sets it again.
Scan prescan(std::string_view s, std::size_t max_depth = kMaxDepth) {
  Scan r;
  std::size_t depth = 0;
  bool in_string = false, escape = false, string_is_key = false;
  bool top_is_object = false, expect_key = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // The byte after a backslash is consumed blindly, so an escaped quote does not end the
      // string and an escaped backslash does not escape what follows it.
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
        if (string_is_key) r.key_ends.push_back(i + 1);
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        string_is_key = depth == 1 && top_is_object && expect_key;
        expect_key = false;
        break;
      case '{':
      case '[':
        ++depth;
        if (depth == 1) {
          top_is_object = c == '{';
          expect_key = top_is_object;
        }
        // Returns at once, so the other fields cover only the text before this bracket. With a
        // limit of 127 it is the 128th open bracket that fails.
        if (depth > max_depth) {
          r.too_deep_at = i;
          return r;
        }
        break;
      case '}':
      case ']':
        // The depth test keeps a stray closing bracket from wrapping the unsigned counter. Only
        // the first return to 0 is kept, so containers in trailing text do not move the offset.
        if (depth > 0 && --depth == 0 && r.container_end == std::string_view::npos) r.container_end = i + 1;
        break;
      case ',':
        if (depth == 1 && top_is_object) expect_key = true;
        break;
      default:
        break;
    }
  }
  return r;
}

// Builds the value with nlohmann's own DOM builder and notes when the
// top-level value is complete, so a later error is "trailing characters".
class Handler {
 public:
  explicit Handler(Json& out) : dom_(out, false) {}

  bool null() { return scalar(dom_.null()); }
  bool boolean(bool v) { return scalar(dom_.boolean(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(dom_.number_integer(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(dom_.number_unsigned(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return scalar(dom_.number_float(v, s)); }
  bool string(Json::string_t& v) { return scalar(dom_.string(v)); }
  bool binary(Json::binary_t& v) { return scalar(dom_.binary(v)); }
  bool start_object(std::size_t n) {
    ++depth_;
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    // Copied before dom_ receives the string by non-const reference. Depth 1 can only be a
    // top-level object here, and repeated keys are all kept, which makes this list run parallel to
    // Scan::key_ends once the text has parsed.
    if (depth_ == 1) keys.push_back(k);
    return dom_.key(k);
  }
  bool end_object() { return close(dom_.end_object()); }
  bool start_array(std::size_t n) {
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() { return close(dom_.end_array()); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    failed = true;
    error_byte = position;
    message = ex.what();
    return false;
  }

  bool complete = false;
  bool failed = false;
  std::size_t error_byte = 0;
  std::string message;
  std::vector<std::string> keys;

 private:
  bool scalar(bool r) {
    // A scalar outside any container is the whole value, so it completes the document by itself.
    if (depth_ == 0) complete = true;
    return r;
  }
  bool close(bool r) {
    if (--depth_ == 0) complete = true;
    return r;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
};

std::string strip_exception_prefix(std::string msg) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (!msg.empty() && msg[0] == '[') {
    // Cuts through the first "] " only, leaving the text from "parse error at" on. A message
    // without the bracketed prefix is returned unchanged.
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

}  // namespace

// Says nothing about whether the text is valid JSON: unbalanced or malformed text passes as long
// as its open brackets stay within the limit.
bool within_depth(std::string_view text, std::size_t max_depth) {
  return prescan(text, max_depth).too_deep_at == std::string_view::npos;
}

std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// `details` is filled only on success and left untouched on each failure path.
Result<Json> parse_strict(std::string_view text, ParseDetails* details) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    // nlohmann would skip it silently; a stored file never starts with one.
    return Result<Json>::fail("expected value at line 1 column 1: a byte-order mark is not accepted");
  }
  if (!text::is_valid_utf8(text)) return Result<Json>::fail(std::string(text::kInvalidUtf8));

  // nlohmann's reader takes a NUL byte for the end of the input, so "{}\0junk" would read as
  // "{}": the text up to the first NUL is what it reads, and the NUL is then trailing.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    ParseDetails before;
    // The prefix holds no NUL, so this recurses once at most. An error inside the prefix wins;
    // otherwise the skip from value_end lands on the NUL itself: in "{} \0x" value_end is 2 and
    // the error names column 4.
    auto r = parse_strict(text.substr(0, nul), &before);
    if (!r) return r;
    return Result<Json>::fail("trailing characters at " + position_text(text, skip_ws(text, before.value_end)));
  }

  // Runs before the parser so that too much nesting is refused with a position and before any
  // value is built.
  Scan scan = prescan(text);
  if (scan.too_deep_at != std::string_view::npos)
    return Result<Json>::fail(std::string(kRecursionLimit) + " at " + position_text(text, scan.too_deep_at));

  Json value;
  Handler handler(value);
  bool ok = Json::sax_parse(text, &handler, nlohmann::json::input_format_t::json, true, false);
  if (!ok || handler.failed) {
    // The value was already complete, so the error lies behind it. For "{} x" container_end is 2,
    // the skip moves to 3, and the message says column 4 rather than using the parser's own
    // wording.
    if (handler.complete) {
      std::size_t at =
          scan.container_end != std::string_view::npos ? skip_ws(text, scan.container_end) : handler.error_byte;
      return Result<Json>::fail("trailing characters at " + position_text(text, at));
    }
    if (handler.message.empty()) handler.message = "invalid JSON";
    return Result<Json>::fail(strip_exception_prefix(handler.message));
  }
  if (details) {
    details->top_level_keys = std::move(handler.keys);
    details->top_level_key_ends = std::move(scan.key_ends);
    // Parsing succeeded, so only whitespace can follow the value and trimming it from the back
    // finds the value's end.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
      --end;
    details->value_end = end;
  }
  return Result<Json>::ok(std::move(value));
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends a JSON string: only '"', '\\' and U+0000..U+001F are escaped
// (control characters with their short form where JSON has one, else \u00xx
// in lower case); everything else, U+007F and non-ASCII included, is copied.
bool append_string(std::string& out, const std::string& s, std::string& error) {
  // Checked before anything is appended, so a refused string leaves `out` as it was.
  if (!text::is_valid_utf8(s)) {
    error = "invalid UTF-8 in a string";
    return false;
  }
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // Start of the bytes not yet copied. Plain bytes are appended as one run when an escape or the
  // end is reached: a"b appends a, then the escaped quote, then b.
  const char* run = p;
  for (; p < end; ++p) {
    // Without the cast, bytes of non-ASCII characters could be negative where char is signed and
    // would be taken for control characters.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(run, end);
  out.push_back('"');
  return true;
}

bool append_scalar(std::string& out, const Json& v, std::string& error) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<Json::number_integer_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<Json::number_unsigned_t>());
      return true;
    // nlohmann's number form reads back to the same double.
    case Json::value_t::number_float:
      out += v.dump();
      return true;
    case Json::value_t::string:
      return append_string(out, v.get_ref<const std::string&>(), error);
    // Containers are handled by write_compact before this call; what is left, such as a binary
    // value, has no JSON form and is an error.
    default:
      error = "value cannot be written as JSON";
      return false;
  }
}

}  // namespace

Result<std::string> write_compact(const Json& value) {
  // Iterative, so no value can overflow the stack however deep it is.
  struct Frame {
    // Points into the caller's value, which must not change while the text is being written.
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  std::string out;
  std::string error;
  std::vector<Frame> stack;
  // Writes a scalar whole, but for a container only the opening bracket, leaving its members to
  // the loop. For {"a":[1]} the object's frame writes the key and colon, the array's frame then
  // writes 1 and ], and the object's frame resumes to write }.
  auto open = [&](const Json& v) -> bool {
    if (v.is_object() || v.is_array()) {
      out.push_back(v.is_object() ? '{' : '[');
      stack.push_back(Frame{&v, v.cbegin(), true});
      return true;
    }
    return append_scalar(out, v, error);
  };
  if (!open(value)) return Result<std::string>::fail(error);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.container->cend()) {
      out.push_back(f.container->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    const bool is_object = f.container->is_object();
    // Advanced before the child is opened, so this frame already points at the next member when
    // the loop comes back to it.
    auto it = f.next++;
    if (is_object) {
      if (!append_string(out, it.key(), error)) return Result<std::string>::fail(error);
      out.push_back(':');
    }
    if (!open(*it)) return Result<std::string>::fail(error);  // may grow the stack: `f` is not used after
  }
  return Result<std::string>::ok(std::move(out));
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // dump supplies the quotes and escapes, and throws when the string is not valid UTF-8.
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::size_t nesting_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    // Copies the pair, since pop_back destroys the entry. Visiting order does not matter because
    // only the maximum is kept.
    auto [v, d] = stack.back();
    stack.pop_back();
    // Only the root can be a scalar here, as just containers are pushed below; it then yields 0.
    // For [[],[[1]]] the levels reached are 1, 2 and 3, so the result is 3.
    if (!v->is_structured()) continue;
    std::size_t here = d + 1;
    if (here > deepest) deepest = here;
    for (const auto& child : *v)
      if (child.is_structured()) stack.emplace_back(&child, here);
  }
  return deepest;
}

}  // namespace vexal::common::json
