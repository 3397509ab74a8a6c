#include "common/mix.hpp"

#include <gtest/gtest.h>

namespace {

// splitmix64's published first outputs for seed 0 (state advanced by the golden gamma, then the
// finaliser): a typo in a shift or a multiplier changes them all.
TEST(Mix64, GivesSplitmix64sKnownOutputs) {
  constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
  EXPECT_EQ(common::Mix64(kGamma), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(common::Mix64(2 * kGamma), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(common::Mix64(3 * kGamma), 0x06c45d188009454fULL);
}

}  // namespace
