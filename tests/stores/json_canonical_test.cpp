// The one-pass stored form against the reader and writer it stands in for:
// the same texts accepted, the same bytes out.
#include <gtest/gtest.h>

#include <random>

#include "common/json_canonical.h"
#include "common/json_strict.h"
#include "test_support.h"

namespace {

using vexal::common::json::canonical_compact;
using vexal::common::json::parse_strict;
using vexal::common::json::write_compact;

// What the reader and the writer make of `text`, or nothing when the reader refuses it.
std::optional<std::string> reference(std::string_view text) {
  // Either step may refuse, and both refusals become an empty result, so callers compare only
  // acceptance and bytes, not error texts.
  auto parsed = parse_strict(text);
  if (!parsed) return std::nullopt;
  auto written = write_compact(*parsed);
  if (!written) return std::nullopt;
  return *written;
}

// The parameter is the input text alone; the expected result is computed by reference() and not
// listed.
class CanonicalForm : public ::testing::TestWithParam<std::string> {};

TEST_P(CanonicalForm, MatchesTheReaderAndTheWriter) {
  const std::string& text = GetParam();
  auto want = reference(text);
  auto got = canonical_compact(text);
  // Acceptance is compared first, and a mismatch ends the test, so got is not dereferenced below
  // when it is empty.
  ASSERT_EQ(got.has_value(), want.has_value()) << text << " -> " << got.value_or("(refused)");
  if (want) {
    EXPECT_EQ(*got, *want) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalForm,
    ::testing::Values(
        // Accepted: keys put in order, the last of equal keys kept, nested objects too.
        R"([{"role":"user","content":"hi","createdAt":1700000000000}])", R"({"b":1,"a":2,"b":3})",
        R"({"z":{"y":[{"x":1,"w":2}],"a":null},"a":{"c":true,"b":false}})", "{\"\xC3\xA9\":1,\"e\":2,\"\\u00e9\":3}",
        R"({"\"":1,"!":2,"\\":3})", " \t\r\n[1, 2 ,3] \n", "[]", "{}", "[[],{}]", "\"plain\"", "true", "null",
        // Numbers as the reader keeps them.
        "[0,-0,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
        "[1.5,1e3,1E+2,-2.50,0.1,1e400,5e-324,123456789012345678901234567890]",
        // Escapes decoded and written the writer's way.
        R"(["\u0041\u00e9\u4e2d\ud83d\ude00","\/\b\f\n\r\t\"\\","\u0000\u001f\u007f","\u2028"])",
        "[\"\xF0\x9F\x98\x80 raw\"]",
        // Refused.
        "", " ", "[", "[1,]", "{\"a\"}", "{\"a\":}", "{a:1}", "[01]", "[1.]", "[.5]", "[1e]", "[-]", "[+1]",
        "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]", "[\"\\x\"]", "[\"\\u12\"]", "[\"tab\there\"]",
        "[\"\x01\"]", "[1] x", "[1][2]", "\xEF\xBB\xBF[]", "[\"\xC3\"]", "[\"\xED\xA0\x80\"]", "[\"\xC0\x80\"]",
        "[\"\xE0\x80\x80\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\x80\"]", "[\"\xE2\x82\"]",
        "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"]", "{\"\xC3\x28\":1}", "[1]\xC3\xA9", "[tru]",
        "[nul]", "{\"a\":1,}", "[1 2]", "\"unterminated"));

TEST(CanonicalForm, DepthLimitIsTheReaders) {
  using vexal::testing_support::nested_arrays;
  // One level below the limit, the limit itself and one above, so an off-by-one on either side
  // shows.
  for (std::size_t depth : {std::size_t{126}, vexal::common::json::kMaxDepth, vexal::common::json::kMaxDepth + 1}) {
    std::string text = nested_arrays(depth);
    EXPECT_EQ(canonical_compact(text).has_value(), reference(text).has_value()) << depth;
  }
}

// Random values written in random forms (spacing, escapes, key order, number
// spellings) come out as the reader and writer make them.
TEST(CanonicalForm, RandomTextsMatchTheReference) {
  // The fixed seed repeats the same texts on each run of a build, so a failure can be reproduced.
  std::mt19937 rng(20);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto ws = [&] { return std::string(pick(3) == 0 ? " \n" : ""); };
  // A std::function, because the lambda has to call itself by name for nested values.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Below depth 4 only the four scalar cases can be drawn, which ends the recursion. Above that,
    // objects own two of the seven numbers and arrays one.
    switch (depth > 4 ? pick(4) : pick(7)) {
      case 0: {
        // The bound given to pick must equal the length of the table it indexes, here and in the
        // two tables below.
        static const char* numbers[] = {"0", "-0", "7", "-12", "3.25", "1e2", "-1.5E-3", "99999999999999999999"};
        return numbers[pick(8)];
      }
      case 1: {
        // These are pieces of JSON source, not decoded text. The surrogate pair is one piece, so
        // it cannot be split into a lone half that the reader would refuse.
        static const char* pieces[] = {"a", "\\u00e9", "\\n", "\\\"", "\\/", "\xC3\xA9", "\\ud83d\\ude00", "\\t", " "};
        std::string s = "\"";
        for (int k = pick(6); k > 0; --k) s += pieces[pick(9)];
        return s + "\"";
      }
      case 2:
        return pick(2) ? "true" : "null";
      case 3:
        return "\"k\"";
      case 4:
      case 5: {
        std::string s = "{" + ws();
        static const char* keys[] = {"role", "content", "createdAt", "a", "b", "\\u0062", "toolCall"};
        for (int k = pick(5); k > 0; --k) {
          s += "\"" + std::string(keys[pick(7)]) + "\"" + ws() + ":" + ws() + gen(depth + 1);
          // k counts down to 1 at the last member, so no comma trails it.
          if (k > 1) s += "," + ws();
        }
        return s + "}";
      }
      default: {
        std::string s = "[" + ws();
        for (int k = pick(4); k > 0; --k) {
          s += gen(depth + 1);
          if (k > 1) s += "," + ws();
        }
        return s + ws() + "]";
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text = gen(0);
    auto want = reference(text);
    auto got = canonical_compact(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      ASSERT_EQ(*got, *want) << text;
    }
  }
}

TEST(CanonicalForm, VisitorSeesTheMembersOfOneDepthLastKeyLast) {
  struct Recorder final : vexal::common::json::MemberVisitor {
    std::vector<std::string> seen;
    void member(std::string_view key, std::string_view canonical, std::string_view source) override {
      // The views are copied into strings, so the record does not depend on how long they stay
      // valid.
      seen.push_back(std::string(key) + "=" + std::string(canonical) + "|" + std::string(source));
    }
    void object_end() override { seen.push_back("end"); }
  } r;
  // The outer array is depth 1, so depth 2 selects the objects directly inside it.
  auto out = canonical_compact(R"([{"b":{"y":1,"x":2},"a":"\u0041","b":-0},7,{}])", &r, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"([{"a":"A","b":0},7,{}])");
  // Both b members are reported, in text order, although the output keeps only the second. The
  // object inside the first b lies at depth 3 and gets no calls of its own, the 7 gives none, and
  // the empty object gives just its end.
  EXPECT_EQ(r.seen, (std::vector<std::string>{R"(b={"x":2,"y":1}|{"y":1,"x":2})", R"(a="A"|"\u0041")", "b=0|-0", "end",
                                              "end"}));
}

TEST(CanonicalString, DecodesTheWritersEscapes) {
  EXPECT_EQ(vexal::common::json::decode_canonical_string(R"("a\"\\\b\f\n\r\t\u0001é")"),
            std::string("a\"\\\b\f\n\r\t\x01\xC3\xA9"));
  // A canonical value that is not a string, and an escape JSON does not have, both give an empty
  // result.
  EXPECT_FALSE(vexal::common::json::decode_canonical_string("7"));
  EXPECT_FALSE(vexal::common::json::decode_canonical_string(R"("\q")"));
}

}  // namespace
