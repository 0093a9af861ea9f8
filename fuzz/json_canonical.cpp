// The one-pass stored form against the strict reader and writer: it accepts exactly what the
// reader accepts and writes what the writer writes; an object's members each come out as
// their value written alone; a list's element ends frame its elements; a
// written string decodes back to the parsed one.
#include "common/json_canonical.h"
#include "common/json_strict.h"
#include "fuzz_support.h"

#include <vector>

using namespace vexal;

namespace {

// Counts what it is told and checks each member's written value is itself canonical.
struct Visitor final : common::json::MemberVisitor {
  std::size_t members = 0;
  void member(std::string_view, std::string_view canonical, std::string_view source) override {
    ++members;
    fuzz::expect(common::json::canonical_compact(source).value_or("\x01") == canonical,
                 "a member's stored form is its source's stored form");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto strict = common::json::parse_strict(text);
  Visitor visitor;
  auto canonical = common::json::canonical_compact(text, &visitor, 1 + size % 3);
  fuzz::expect(bool(strict) == canonical.has_value(), "the one-pass form accepts what the strict reader accepts");
  if (!strict) return 0;
  auto written = common::json::write_compact(*strict);
  fuzz::expect(written && *written == *canonical, "the one-pass form is what the writer writes");

  std::vector<std::size_t> ends;
  auto list = common::json::canonical_compact_list(text, ends);
  fuzz::expect(list.has_value() == strict->is_array(), "a list has element ends, nothing else has");
  if (list) {
    fuzz::expect(*list == *canonical, "the list is the stored form");
    fuzz::expect(ends.size() == strict->size(), "one end per element");
    for (std::size_t i = 0, start = 1; i < ends.size(); start = ends[i] + 1, ++i) {
      fuzz::expect(ends[i] < list->size() && (*list)[ends[i]] == (i + 1 < ends.size() ? ',' : ']'),
                   "an element ends before a comma, the last before the bracket");
      auto element = common::json::parse_strict(std::string_view(*list).substr(start, ends[i] - start));
      fuzz::expect(element && *element == (*strict)[i], "the text between ends is the element");
    }
  }

  auto members = common::json::canonical_members(text);
  fuzz::expect(members.has_value() == strict->is_object(), "an object has members, nothing else has");
  if (members) {
    for (const auto& m : *members) {
      fuzz::expect(strict->contains(m.key), "each member's key is the object's");
      auto value = common::json::parse_strict(m.value);
      fuzz::expect(bool(value), "each member's value is stored form");
      if (auto s = common::json::decode_canonical_string(m.value))
        fuzz::expect(value->is_string() && *s == *value, "a string decodes");
    }
  }
  return 0;
}
