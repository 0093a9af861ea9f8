// The strict JSON reader and compact writer: whatever the reader accepts is within the depth
// limit and writes to a text that reads back as the same value, and a refusal says why.
#include "common/json_strict.h"

#include "fuzz_support.h"

using namespace vexal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  common::json::ParseDetails details;
  auto parsed = common::json::parse_strict(text, &details);
  const bool shallow = common::json::within_depth(text);
  (void)common::json::position_text(text, size / 2);
  if (!parsed) {
    fuzz::expect(!parsed.error.empty(), "a refusal has an error text");
    return 0;
  }
  fuzz::expect(shallow, "an accepted text passes the depth check");
  fuzz::expect(common::json::nesting_depth(*parsed) <= common::json::kMaxDepth,
               "an accepted value is within the depth limit");
  fuzz::expect(details.value_end <= size, "the value ends inside the text");
  fuzz::expect(details.top_level_keys.size() == details.top_level_key_ends.size(), "one end per top-level key");
  (void)common::json::describe_value(*parsed);
  auto written = common::json::write_compact(*parsed);
  fuzz::expect(bool(written), "an accepted value can be written");
  auto again = common::json::parse_strict(*written);
  fuzz::expect(bool(again), "the writer's text is accepted by the reader");
  fuzz::expect(*again == *parsed, "the writer's text reads back as the same value");
  auto rewritten = common::json::write_compact(*again);
  fuzz::expect(rewritten && *rewritten == *written, "writing is stable");
  return 0;
}
