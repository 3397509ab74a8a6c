/*
 * Checks that Redact replaces a secret at each place it occurs in the text.
 */
#include "common/redact.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Redact, ReplacesEverySecret) {
  EXPECT_EQ(Redact("POST /interactions/1/abc/callback abc", {"abc", ""}),
            "POST /interactions/1/<redacted>/callback <redacted>");
}

}  // namespace
}  // namespace common
