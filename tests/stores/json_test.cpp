// The native JSON conventions and text helpers.
#include <gtest/gtest.h>

#include "common/json_strict.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "test_support.h"

namespace {

using vexal::common::json::Json;
using vexal::common::json::parse_strict;
using vexal::common::json::write_compact;
using vexal::testing_support::nested_arrays;

// One row of the reader table. text is a std::string and not a character pointer, because some
// rows hold NUL bytes that would end a C string early.
struct ReadCase {
  const char* name;
  std::string text;
  bool accepted;
  const char* error_part;  // expected in the error text when refused
};

class StrictReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StrictReader, AcceptsOnlyOneValueWithPlainWhiteSpace) {
  const auto& c = GetParam();
  auto r = parse_strict(c.text);
  EXPECT_EQ(r.value.has_value(), c.accepted) << r.error;
  // An empty error_part is found in any text, so such a row checks only that the input is refused.
  if (!c.accepted) {
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
  }
}

// Columns start at 1: in the trailing_word row the x is the fourth character. For depth_128 the
// error points at the 128th bracket, the one that goes too deep. Rows with a NUL pass an explicit
// length, since the text would otherwise be cut there; in nul_after_the_value the record takes 22
// bytes, so the NUL stands at column 23.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictReader,
    ::testing::Values(ReadCase{"empty_array_line_end", "[]\n", true, ""},
                      ReadCase{"white_space_around", " \t\r\n[1] \n", true, ""}, ReadCase{"scalar", "5", true, ""},
                      ReadCase{"empty_text", "", false, "line 1"},
                      ReadCase{"byte_order_mark", "\xEF\xBB\xBF[]", false, "byte-order mark"},
                      ReadCase{"trailing_word", "[] x", false, "trailing characters at line 1 column 4"},
                      ReadCase{"second_value", "[1] [2]", false, "trailing characters"},
                      ReadCase{"trailing_after_scalar", "1 2", false, "trailing characters"},
                      ReadCase{"trailing_comma", "[1,]", false, "line 1"},
                      ReadCase{"invalid_utf8", std::string("[\"\xC3\x28\"]"), false, "valid UTF-8"},
                      ReadCase{"lone_surrogate_escape", "[\"\\ud800\"]", false, "surrogate"},
                      ReadCase{"form_feed_is_not_white_space", "[]\f", false, ""},
                      ReadCase{"error_names_second_line", "[1,\n x]", false, "line 2"},
                      ReadCase{"depth_127", nested_arrays(127), true, ""},
                      ReadCase{"depth_128", nested_arrays(128), false, "recursion limit exceeded at line 1 column 128"},
                      ReadCase{"depth_128_mixed", std::string(64, '[') + std::string(64, '{') + "", false,
                               "recursion limit"},
                      ReadCase{"brackets_in_strings_do_not_count", "[\"" + std::string(200, '[') + "\"]", true, ""},
                      ReadCase{"nul_after_the_value", std::string("{\"token\":\"t\",\"user\":1}\0junk", 26), false,
                               "trailing characters at line 1 column 23"},
                      ReadCase{"nul_alone_after_the_value", std::string("[]\0", 3), false, "trailing characters"},
                      ReadCase{"nul_inside_a_value", std::string("[1,\0 2]", 7), false, "line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrictReader, DepthCountsObjectsAndArraysAlike) {
  std::string deep;
  // Each round opens one object and one array, so 63 rounds give 126 levels and the innermost
  // object is the 127th.
  for (int i = 0; i < 63; ++i) deep += "{\"a\":[";
  deep += "{}";  // level 127
  for (int i = 0; i < 63; ++i) deep += "]}";
  EXPECT_TRUE(parse_strict(deep)) << parse_strict(deep).error;
  // One more array around it makes 128 levels, which must be refused.
  std::string deeper = "[" + deep + "]";
  EXPECT_FALSE(parse_strict(deeper));
}

TEST(StrictReader, ReportsTopLevelKeysInTextOrder) {
  vexal::common::json::ParseDetails d;
  ASSERT_TRUE(parse_strict(R"({"b":{"x":1},"a":[{"y":2}],"b":3})", &d));
  // Repeated keys are listed each time they occur, so a caller can notice duplicates that the
  // parsed object has merged. The nested x and y are left out.
  EXPECT_EQ(d.top_level_keys, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_EQ(d.top_level_key_ends.size(), 3u);
  // The text {"b" is four bytes long, so the end offset counts the closing quote but not the
  // colon.
  EXPECT_EQ(d.top_level_key_ends[0], 4u);
}

// input goes through parse_strict before it is written, so a row covers the reader and the writer
// together.
struct WriteCase {
  const char* name;
  std::string input;
  std::string written;
};

class CompactWriter : public ::testing::TestWithParam<WriteCase> {};

TEST_P(CompactWriter, WritesSortedCompactMinimalEscapes) {
  auto parsed = parse_strict(GetParam().input);
  ASSERT_TRUE(parsed) << parsed.error;
  auto out = write_compact(*parsed);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, GetParam().written);
}

// Keys sort by byte value: Z is 5A, _ is 5F, a is 61, b is 62, and é starts with C3. In the
// escapes row \/ loses its backslash, while DEL and U+2028 stay raw; only control characters below
// 20 hex, quotes and backslashes are escaped. The big integers are the largest unsigned and the
// smallest signed 64-bit values, which must keep all their digits.
INSTANTIATE_TEST_SUITE_P(
    Table, CompactWriter,
    ::testing::Values(WriteCase{"message_keys", R"([ {"role": "user", "content": "hi", "createdAt": 1} ])",
                                R"([{"content":"hi","createdAt":1,"role":"user"}])"},
                      WriteCase{"byte_order_not_locale", "[{\"b\":1,\"a\":2,\"_\":3,\"Z\":4,\"\xC3\xA9\":5}]",
                                "[{\"Z\":4,\"_\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":5}]"},
                      WriteCase{"escapes", "[\"\\u0001\\u001f\\\"\\\\\\/\xC3\xA9\xE2\x80\xA8\x7F\\b\\t\\n\\f\\r\"]",
                                "[\"\\u0001\\u001f\\\"\\\\/\xC3\xA9\xE2\x80\xA8\x7F\\b\\t\\n\\f\\r\"]"},
                      WriteCase{"big_integers", "[18446744073709551615,-9223372036854775808]",
                                "[18446744073709551615,-9223372036854775808]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompactWriter, NonIntegerNumbersReadBackEqual) {
  // The first number is 2 to the power 64, one more than an unsigned 64-bit integer can hold.
  for (const char* text : {"18446744073709551616", "0.1", "1.5", "-2.5e-300", "5e3"}) {
    auto first = parse_strict(text);
    ASSERT_TRUE(first);
    auto written = write_compact(*first);
    ASSERT_TRUE(written);
    auto again = parse_strict(*written);
    ASSERT_TRUE(again) << *written;
    // The values are compared and not the texts, because the writer may choose another spelling of
    // the same number.
    EXPECT_EQ(again->get<double>(), first->get<double>()) << text << " -> " << *written;
  }
}

TEST(CompactWriter, MatchesTheLibraryFormOnMixedValues) {
  // The raw string leaves the escapes for the JSON parser, so the value holds a real NUL, a line
  // break and a character beyond 16 bits.
  Json v = Json::parse(R"({"z":[null,true,false,0,-1,1.25,1e300,-0.0,"\u0000\u007f\ud83d\ude00"],
                           "a":{"":{},"k":[[],{}]},"m":"line\nbreak\ttab\\back\"quote"})");
  // For valid values the writer must give the same bytes as the library's own dump, here with an
  // empty key, empty containers and a negative zero.
  EXPECT_EQ(*write_compact(v), v.dump());
}

TEST(CompactWriter, DeepValuesDoNotOverflowTheStack) {
  Json v = Json::array();
  // Each pass wraps the value in one more array. Moving it in avoids copying the whole nest again,
  // which would make the loop quadratic.
  for (int i = 0; i < 100000; ++i) v = Json::array({std::move(v)});
  auto out = write_compact(v);
  ASSERT_TRUE(out);
  // The starting array plus 100000 wrappers makes 100001 levels, each adding two brackets and no
  // comma.
  EXPECT_EQ(out->size(), 2u * 100001u);
  EXPECT_EQ(vexal::common::json::nesting_depth(v), 100001u);
}

TEST(CompactWriter, RefusesStringsThatAreNotUtf8) {
  // Built directly, because parse_strict would refuse these bytes before the writer saw them. Both
  // places a string can occur are covered, a value and then a key; C3 alone is a lead byte without
  // its continuation.
  EXPECT_FALSE(write_compact(Json(std::string("\xFF"))));
  EXPECT_FALSE(write_compact(Json::object({{std::string("k\xC3"), 1}})));
}

TEST(DescribeValue, NamesTheKindFound) {
  // Scalars are shown with their value, containers only by kind. The same wording appears in type
  // errors, such as the integer `5` expected by the session reader tests.
  EXPECT_EQ(vexal::common::json::describe_value(Json()), "null");
  EXPECT_EQ(vexal::common::json::describe_value(Json(true)), "boolean `true`");
  EXPECT_EQ(vexal::common::json::describe_value(Json(5)), "integer `5`");
  EXPECT_EQ(vexal::common::json::describe_value(Json("x")), "string \"x\"");
  EXPECT_EQ(vexal::common::json::describe_value(Json::object()), "map");
  EXPECT_EQ(vexal::common::json::describe_value(Json::array()), "sequence");
}

// One row for the decoder: raw bytes and the text they must become, with U+FFFD where bytes were
// invalid.
struct LossyCase {
  const char* name;
  std::string bytes;
  std::string decoded;
};

class LossyDecode : public ::testing::TestWithParam<LossyCase> {};

// Expected values are what the WHATWG TextDecoder gives for the same bytes.
TEST_P(LossyDecode, ReplacesMaximalSubparts) {
  EXPECT_EQ(vexal::common::text::utf8_lossy(GetParam().bytes), GetParam().decoded);
  // Input is valid exactly when decoding leaves it unchanged, so the two functions check each
  // other without another column in the table.
  EXPECT_EQ(vexal::common::text::is_valid_utf8(GetParam().bytes), GetParam().bytes == GetParam().decoded);
}

// U+FFFD as a string literal, so adjacent literals join: R R is two replacements and R "A" is one
// followed by A. It is undefined right after the table to keep the short name from spreading.
#define R "\xEF\xBF\xBD"
// A cut-off but valid beginning, such as E2 82 or F0 9F 98, becomes one replacement. In ED A0 80
// the second byte cannot follow the first, so each byte is replaced on its own, giving three. Some
// literals are split because a hex escape takes in any hex digits after it: \x82 followed by A
// would be read as one number.
INSTANTIATE_TEST_SUITE_P(Table, LossyDecode,
                         ::testing::Values(LossyCase{"valid", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
                                           LossyCase{"lone_e9", "\xE9", R},
                                           LossyCase{"truncated_three_byte", "\xE2\x82", R},
                                           LossyCase{"truncated_then_ascii",
                                                     "\xE2\x82"
                                                     "A",
                                                     R "A"},
                                           LossyCase{"overlong_nul", "\xC0\x80", R R},
                                           LossyCase{"surrogate", "\xED\xA0\x80", R R R},
                                           LossyCase{"above_max", "\xF4\x90\x80\x80", R R R R},
                                           LossyCase{"truncated_four_byte_at_end", "\xF0\x9F\x98", R},
                                           LossyCase{"stray_continuation",
                                                     "a\x80"
                                                     "b",
                                                     "a" R "b"}),
                         [](const auto& info) { return std::string(info.param.name); });
#undef R

// One row for trimming; out equals in where nothing may be removed.
struct TrimCase {
  const char* name;
  std::string in;
  std::string out;
};

class WhiteSpaceTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(WhiteSpaceTrim, UsesTheUnicodeWhiteSpaceSet) {
  EXPECT_EQ(std::string(vexal::common::text::trim_white_space(GetParam().in)), GetParam().out);
}

// U+200B and the byte-order mark do not have the Unicode White_Space property, so they stay, while
// U+0085 has it and goes. The en quad to hair space row covers both ends of the range U+2000 to
// U+200A, which stops just before U+200B.
INSTANTIATE_TEST_SUITE_P(
    Table, WhiteSpaceTrim,
    ::testing::Values(TrimCase{"ideographic_and_nbsp", "\xE3\x80\x80 Title \xC2\xA0\n", "Title"},
                      TrimCase{"next_line", "\xC2\x85x\xC2\x85", "x"},
                      TrimCase{"zero_width_space_kept", "\xE2\x80\x8BX\xE2\x80\x8B", "\xE2\x80\x8BX\xE2\x80\x8B"},
                      TrimCase{"bom_kept", "\xEF\xBB\xBFX", "\xEF\xBB\xBFX"},
                      TrimCase{"inner_kept", " a \r\n b ", "a \r\n b"}, TrimCase{"only_space", "  \n\t\v\f\r", ""},
                      TrimCase{"en_quad_to_hair_space", "\xE2\x80\x80x\xE2\x80\x8A", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodePoints, CutsNeverSplitACharacter) {
  // Characters of one, two, four and one bytes: eight bytes but four code points. The first three
  // therefore take seven bytes.
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(vexal::common::text::code_point_count(s), 4u);
  EXPECT_EQ(std::string(vexal::common::text::first_code_points(s, 3)), "a\xC3\xA9\xF0\x9F\x98\x80");
  // Asking for more code points than there are gives the whole text.
  EXPECT_EQ(std::string(vexal::common::text::first_code_points(s, 10)), s);
}

TEST(OsErrorText, SystemMessageThenCode) {
  // The message is the system's own for that errno value, here ENOENT. The session tests expect
  // the same form when a file operation fails.
  EXPECT_EQ(vexal::common::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(vexal::common::os_error_text(20), "Not a directory (os error 20)");
}

}  // namespace
