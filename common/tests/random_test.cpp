// The one maker of random secrets: raw, hexadecimal (the bridge token, the channel key) and
// base64url (the backend's tokens and ids).
#include "common/random.h"

#include <gtest/gtest.h>

namespace {

using vexal::common::encoding::random_base64url;
using vexal::common::encoding::random_bytes;
using vexal::common::encoding::random_hex;

// Leading zeros must stay: 0x0f gives "0f", not "f", so four bytes always make eight digits. A
// fixed source in place of the system's makes the result predictable.
TEST(RandomHex, EncodesEachByteAsTwoLowerCaseDigitsHighFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  auto r = random_hex(4, [&](std::span<std::uint8_t> out, std::string&) {
    std::copy(std::begin(bytes), std::end(bytes), out.begin());
    return true;
  });
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r, "000fa0ff");
}

TEST(RandomHex, TheSystemSourceGivesDistinctSecretsOfTheAskedLength) {
  auto a = random_hex(32), b = random_hex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(RandomHex, ASourceThatFailsGivesItsReasonAndNoSecret) {
  auto failing = [](std::span<std::uint8_t>, std::string& error) {
    error = "getrandom failed: Function not implemented (os error 38)";
    return false;
  };
  // The three makers share one result type, which lets them stand in a single braced list.
  for (const auto& r : {random_hex(32, failing), random_bytes(32, failing), random_base64url(32, failing)}) {
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, "getrandom failed: Function not implemented (os error 38)");
  }
}

TEST(RandomBytes, GivesTheSourcesBytesRawOrAsBase64url) {
  const std::uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x3e};
  auto source = [&](std::span<std::uint8_t> out, std::string&) {
    EXPECT_EQ(out.size(), 4u);
    std::copy(std::begin(bytes), std::end(bytes), out.begin());
    return true;
  };
  auto raw = random_bytes(4, source);
  ASSERT_TRUE(raw) << raw.error;
  // The length is given because the bytes include a zero, where a plain C string would end.
  EXPECT_EQ(*raw, std::string("\xfb\xff\x00\x3e", 4));
  auto text = random_base64url(4, source);
  ASSERT_TRUE(text) << text.error;
  // The first three bytes split into the six-bit values 62, 63, 60 and 0, giving "-_8A"; the last
  // byte gives 15 and 32, "Pg", with no "=" padding.
  EXPECT_EQ(*text, "-_8APg");
  auto a = random_base64url(32), b = random_base64url(32);
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits, and at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
}

}  // namespace
