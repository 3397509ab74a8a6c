/*
 * Checks the int64 helpers at the points where they differ: ParseInt64 reports bad input as an
 * empty result, while the other three always return a number. Those clamp at the ends of the range
 * and give 0 for malformed text or NaN.
 */
#include "common/int64.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The range is lopsided: 9223372036854775808 is refused, yet the same digits with a minus sign are
// the minimum and pass.
TEST(ParseInt64, AcceptsSignedDecimalsInRangeOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::ParseInt64(c.text), c.want) << "text: '" << c.text << "'";
  }
}

// The text must be a number as a whole: "12x" gives 0, not 12.
TEST(ParseInt64Saturating, MalformedIsZeroAndOverflowClamps) {
  EXPECT_EQ(common::ParseInt64Saturating("123"), 123);
  EXPECT_EQ(common::ParseInt64Saturating("abc"), 0);
  EXPECT_EQ(common::ParseInt64Saturating(""), 0);
  EXPECT_EQ(common::ParseInt64Saturating("99999999999999999999999"), kMax);
  EXPECT_EQ(common::ParseInt64Saturating("-99999999999999999999999"), kMin);
  EXPECT_EQ(common::ParseInt64Saturating("12x"), 0);
}

TEST(TruncateToInt64, TruncatesTowardZeroAndSaturates) {
  EXPECT_EQ(common::TruncateToInt64(5.9), 5);
  EXPECT_EQ(common::TruncateToInt64(-5.9), -5);
  EXPECT_EQ(common::TruncateToInt64(1e300), kMax);
  EXPECT_EQ(common::TruncateToInt64(-1e300), kMin);
  // This is 2^63, one above the maximum and exactly representable as a double, so the limit itself
  // must already clamp.
  EXPECT_EQ(common::TruncateToInt64(9223372036854775808.0), kMax);
  EXPECT_EQ(common::TruncateToInt64(std::numeric_limits<double>::quiet_NaN()), 0);
}

// A plain signed addition would overflow in the first two cases, which is undefined behaviour in
// C++.
TEST(SaturatingAdd, ClampsAtTheEnds) {
  EXPECT_EQ(common::SaturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(common::SaturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(common::SaturatingAdd(2, 3), 5);
}

}  // namespace
