#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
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

// The threads of this process, as the kernel counts them.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(WorkerPool, StopGivesUpOnTasksThatOutlastTheWait) {
  const int threads_before = ThreadCount();
  std::promise<void> started;
  std::promise<void> release;
  auto pool = std::make_unique<common::WorkerPool>(2);
  ASSERT_TRUE(pool->Post([&started, released = release.get_future().share()] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  EXPECT_FALSE(pool->Stop(std::chrono::milliseconds(50)));
  pool.reset();  // the detached worker must not touch freed memory
  release.set_value();
  // Once the detached worker has ended, all it did after its task is done (and a sanitizer build
  // has reported any freed memory it touched).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadCount() > threads_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LE(ThreadCount(), threads_before) << "the detached worker did not end";
}

}  // namespace
