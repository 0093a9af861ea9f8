// The stored form of a JSON text in one pass, without building a value:
// canonical_compact(text) accepts exactly the texts that parse_strict accepts
// and gives what write_compact(parse_strict(text)) gives (compact, object keys
// in ascending byte order with the last of equal keys kept, numbers and
// escapes as the writer puts them). It is how large texts from the page are
// checked and stored at the speed of a copy. It says nothing about why a text
// is refused: a caller that needs the reason asks parse_strict.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::common::json {

// Told about the members of the objects at one depth (the outermost container
// is depth 1), each object's members in text order, once the object is
// complete. The views are valid only during the call.
class MemberVisitor {
 public:
  virtual ~MemberVisitor() = default;
  // `canonical` is the member's value as written out; `source` as it stood in the text.
  virtual void member(std::string_view key, std::string_view canonical, std::string_view source) = 0;
  virtual void object_end() {}
};

std::optional<std::string> canonical_compact(std::string_view text, MemberVisitor* visitor = nullptr,
                                             std::size_t visit_depth = 1);

// The same, for a text that is one array: also where each of its elements ends
// in the result (the offset of the "," or "]" behind it). Nothing for a text
// canonical_compact refuses or that is no array.
std::optional<std::string> canonical_compact_list(std::string_view text, std::vector<std::size_t>& element_ends);

// For a text that is one object: its members in text order (equal keys
// included), each key decoded and each value in the stored form, as if each
// value were given alone; nothing when canonical_compact would refuse the text
// or it is no object. Large members come out without a copy.
struct CanonicalMember {
  std::string key;
  std::string value;
};
std::optional<std::vector<CanonicalMember>> canonical_members(std::string_view text);

// The text of a JSON string value as the writer puts it ("\"a\\nb\"") decoded;
// nothing for anything else.
std::optional<std::string> decode_canonical_string(std::string_view canonical);

}  // namespace vexal::common::json
