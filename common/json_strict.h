// The native JSON conventions: one strict reader and one compact writer, used
// by every store and by the command router for the page's arguments, so that
// nothing is ever written that the reader refuses; and the depth check that the
// backend and the bridge make before parsing what a peer sends.
//
// Reader: exactly one value, then only space, tab, line feed or carriage
// return; no byte-order mark; valid UTF-8 only; at most kMaxDepth levels of
// arrays and objects (checked without recursion, the outermost counts as 1).
// Writer: compact, object keys in ascending byte order (nlohmann::json's
// std::map), escaping only '"', '\\' and U+0000..U+001F.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vexal::common::json {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxDepth = 127;

// Facts about the parsed text that record readers need for their own checks.
struct ParseDetails {
  // For a top-level object: its keys in text order (escapes decoded), and the
  // byte offset just after each key, for error positions.
  std::vector<std::string> top_level_keys;
  std::vector<std::size_t> top_level_key_ends;
  // Byte offset just after the value.
  std::size_t value_end = 0;
};

// Parses `text` under the strict rules. Error texts name line and column.
Result<Json> parse_strict(std::string_view text, ParseDetails* details = nullptr);

// True when arrays and objects nest at most `max_depth` deep, counted outside strings and
// without building anything: the check to make before handing outside text to any parser.
bool within_depth(std::string_view text, std::size_t max_depth = kMaxDepth);

// "line L column C" of a byte offset (line and column count from 1).
std::string position_text(std::string_view text, std::size_t offset);

// Compact text of a value; fails only for strings that are not UTF-8.
Result<std::string> write_compact(const Json& value);

// Levels of nested arrays and objects (a scalar is 0), without recursion.
std::size_t nesting_depth(const Json& value);

// How a type error names the value it found: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_value(const Json& value);

// The error text for a value nested deeper than kMaxDepth.
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

}  // namespace vexal::common::json
