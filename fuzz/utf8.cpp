// UTF-8: lossy decoding always gives valid text and leaves valid text alone; the code points
// of a text join back to it; trimming and cutting stay inside the text.
#include "common/utf8.h"

#include <string>

#include "fuzz_support.h"

using namespace vexal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text_of(data, size);
  // Settled first because the checks split on it: lossy decoding, splitting and joining must hold
  // for arbitrary bytes, while trimming, counting and cutting are checked further down for valid
  // text only.
  const bool valid = common::text::is_valid_utf8(in);
  const std::string lossy = common::text::utf8_lossy(in);
  fuzz::expect(common::text::is_valid_utf8(lossy), "lossy decoding gives valid UTF-8");
  fuzz::expect(!valid || lossy == in, "valid text is left alone");

  std::string joined;
  for (auto piece : common::text::code_points(in)) {
    // An empty piece would leave the join unchanged and pass unnoticed there, so sizes are checked
    // piece by piece.
    fuzz::expect(!piece.empty() && piece.size() <= 4, "a code point is 1 to 4 bytes");
    joined += piece;
  }
  fuzz::expect(joined == in, "the code points join back to the text");

  const std::size_t prefix = common::text::complete_prefix(in);
  fuzz::expect(prefix <= in.size(), "the complete prefix is inside the text");
  fuzz::expect(!valid || common::text::is_valid_utf8(in.substr(0, prefix)), "a cut valid text stays valid");
  if (!valid) return 0;

  const std::string_view trimmed = common::text::trim_white_space(in);
  // Compares addresses, not contents: the result must be a view into the same bytes, not equal
  // text held elsewhere.
  fuzz::expect(trimmed.data() >= in.data() && trimmed.data() + trimmed.size() <= in.data() + in.size(),
               "trimming stays inside the text");
  fuzz::expect(common::text::is_valid_utf8(trimmed), "trimmed text is valid");
  const std::size_t count = common::text::code_point_count(in);
  fuzz::expect(count == common::text::code_points(in).size(), "the count matches the code points");
  // Half the count makes the cut fall inside the text: 5 code points ask for 2, and 1 asks for 0.
  const std::string_view first = common::text::first_code_points(in, count / 2);
  // substr stops at the text's end, so a result longer than the text compares unequal instead of
  // throwing.
  fuzz::expect(in.substr(0, first.size()) == first && common::text::is_valid_utf8(first),
               "the first code points are a prefix");
  fuzz::expect(common::text::code_point_count(first) == count / 2, "the first n code points are n");
  return 0;
}
