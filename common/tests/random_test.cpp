// The one maker of random hexadecimal secrets (the bridge token, the channel key).
#include "common/random.h"

#include <gtest/gtest.h>

namespace {

using vexal::encoding::random_hex;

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
  auto r = random_hex(32, [](std::span<std::uint8_t>, std::string& error) {
    error = "getrandom failed: Function not implemented (os error 38)";
    return false;
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, "getrandom failed: Function not implemented (os error 38)");
}

}  // namespace
