#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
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

// A token of Hold counts as a running task until its last copy goes, whichever thread drops it.
TEST(WorkerPool, WaitIdleWaitsForEveryHoldTokenAndWakesWhenTheLastGoes) {
  common::WorkerPool pool(2);
  auto first = pool.Hold();
  auto second = pool.Hold();
  auto copy = first;  // a copy is the same token
  EXPECT_EQ(pool.held(), 2u);
  std::promise<void> ran;
  ASSERT_TRUE(pool.Post([&ran] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
      << "idle although two tokens are held";
  first.reset();
  EXPECT_EQ(pool.held(), 2u) << "the copy still holds";
  copy.reset();
  EXPECT_EQ(pool.held(), 1u);
  EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

  // The waiter is woken by the release itself, long before its own deadline.
  auto waiter = std::async(std::launch::async, [&pool] {
    return pool.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::thread([token = std::move(second)]() mutable { token.reset(); }).join();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the last release did not wake the waiter";
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(pool.held(), 0u);
}

TEST(WorkerPool, StopWaitsForAHoldTokenAndGivesUpAtItsBound) {
  {
    common::WorkerPool pool(2);
    auto token = pool.Hold();
    EXPECT_FALSE(pool.Stop(std::chrono::milliseconds(50)));
    EXPECT_FALSE(pool.Post([] {}));
  }
  common::WorkerPool pool(2);
  auto token = pool.Hold();
  auto stopper =
      std::async(std::launch::async, [&pool] { return pool.Stop(std::chrono::seconds(20)); });
  EXPECT_EQ(stopper.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "Stop returned while a token was held";
  token.reset();
  ASSERT_EQ(stopper.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopper.get());
}

TEST(WorkerPool, ATokenMayOutliveThePool) {
  std::shared_ptr<void> token;
  {
    common::WorkerPool pool(1);
    token = pool.Hold();
  }               // the destructor gives up on the token at once
  token.reset();  // a sanitizer build reports any freed memory the release touched
}

}  // namespace
