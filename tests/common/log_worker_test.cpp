#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/log.hpp"
#include "common/worker_pool.hpp"

namespace {

TEST(LogLine, StampsLocalTimeAndAddsOneLineFeedOnlyWhenMissing) {
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string a = common::FormatLogLine("hello", 0);
  std::string b = common::FormatLogLine("hello\n", 0);
  EXPECT_TRUE(std::regex_search(a, stamp)) << a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.substr(20), "hello\n");
  EXPECT_EQ(common::FormatLogLine("", 0).substr(20), "\n");
  // An empty line after the entry would be an entry of its own.
  EXPECT_EQ(common::FormatLogLine("two\n\n", 0).substr(20), "two\n");
}

TEST(WorkerPool, RunsEveryTaskAndSurvivesThrowingTasks) {
  common::WorkerPool pool(8);
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(pool.Post([&ran, i] {
      ++ran;
      if (i % 100 == 0) throw std::runtime_error("boom");
    }));
  }
  EXPECT_TRUE(pool.Stop(std::chrono::seconds(10)));
  EXPECT_EQ(ran, 1000);
  EXPECT_FALSE(pool.Post([] {}));
}

TEST(WorkerPool, StopGivesUpOnTasksThatOutlastTheWait) {
  std::atomic<bool> release{false};
  auto pool = std::make_unique<common::WorkerPool>(2);
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool->Post([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(pool->Stop(std::chrono::milliseconds(50)));
  pool.reset();  // the detached worker must not touch freed memory
  release = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
