#include "bot/last_resort.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

namespace {

class LastResortDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Thrown on threads of their own: gtest would catch what the statement itself throws. The
// whole of standard error must be the one line: a time stamp, then the text.
constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(LastResortDeathTest, AnExceptionNoOneCaughtEndsWithOneLineAndStatusOne) {
  EXPECT_EXIT(
      {
        bot::InstallTerminateHandler();
        std::thread([] { throw std::runtime_error("lost\nin a worker"); }).join();
      },
      ::testing::ExitedWithCode(1),
      std::string(kStamp) + "Fatal error: uncaught exception: lost in a worker\n$");
  EXPECT_EXIT(
      {
        bot::InstallTerminateHandler();
        std::thread([] { throw std::bad_alloc(); }).join();
      },
      ::testing::ExitedWithCode(1),
      std::string(kStamp) + "Fatal error: uncaught exception: out of memory\n$");
  EXPECT_EXIT(
      {
        bot::InstallTerminateHandler();
        std::thread([] { throw 42; }).join();
      },
      ::testing::ExitedWithCode(1),
      std::string(kStamp) + "Fatal error: uncaught exception: unknown exception\n$");
}

}  // namespace
