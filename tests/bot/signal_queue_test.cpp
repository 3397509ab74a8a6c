#include "bot/signal_queue.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Each case runs in a child process of its own (re-executed, so no thread of another test is
// around to take the signal), because the queue changes process-wide signal handling.
class SignalQueueDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalQueueDeathTest, BeforeSubscribeASignalKillsTheProcessAsByDefault) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          auto q = bot::SignalQueue::Install();
          if (!q.ok()) _exit(3);
          kill(getpid(), sig);
          std::this_thread::sleep_for(std::chrono::seconds(5));
          _exit(0);  // reached only if the signal was swallowed
        },
        ::testing::KilledBySignal(sig), "")
        << "signal " << sig;
  }
}

TEST_F(SignalQueueDeathTest, AfterSubscribeTheFirstSignalIsQueuedAndLaterOnesChangeNothing) {
  EXPECT_EXIT(
      {
        auto q = bot::SignalQueue::Install();
        if (!q.ok()) _exit(3);
        (*q)->Subscribe();
        kill(getpid(), SIGTERM);
        const int got = (*q)->Wait();
        // The process is now "shutting down": more signals must neither kill nor requeue.
        kill(getpid(), SIGINT);
        kill(getpid(), SIGINT);
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        _exit(got == SIGTERM ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalQueueDeathTest, ASignalIgnoredByTheParentStaysIgnoredUntilSubscribe) {
  // A process started with SIGTERM ignored (nohup-like) is not killed by it while starting,
  // but once subscribed it still shuts down in order on it.
  EXPECT_EXIT(
      {
        signal(SIGTERM, SIG_IGN);
        auto q = bot::SignalQueue::Install();
        if (!q.ok()) _exit(3);
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (*q)->Subscribe();
        kill(getpid(), SIGTERM);
        _exit((*q)->Wait() == SIGTERM ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalQueueDeathTest, ThreadsStartedAfterInstallDoNotTakeTheSignal) {
  // A worker created after Install inherits the blocked mask, so the signal reaches the queue
  // and not a default action on the worker's behalf.
  EXPECT_EXIT(
      {
        auto q = bot::SignalQueue::Install();
        if (!q.ok()) _exit(3);
        std::thread worker([] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
        (*q)->Subscribe();
        for (int n = 0; n < 20; ++n) kill(getpid(), SIGINT);
        const int got = (*q)->Wait();
        worker.join();
        _exit(got == SIGINT ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalQueueDeathTest, AfterSubscribeAHangUpIsQueuedLikeTheOthers) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          auto q = bot::SignalQueue::Install();
          if (!q.ok()) _exit(3);
          (*q)->Subscribe();
          kill(getpid(), sig);
          _exit((*q)->Wait() == sig ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "")
        << "signal " << sig;
  }
}

TEST_F(SignalQueueDeathTest, AHangUpIgnoredByTheParentStaysIgnoredThroughout) {
  // Started under nohup: the process was asked to outlive a hang-up, before and after
  // Subscribe; SIGTERM still shuts it down.
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        auto q = bot::SignalQueue::Install();
        if (!q.ok()) _exit(3);
        kill(getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (*q)->Subscribe();
        kill(getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(getpid(), SIGTERM);
        _exit((*q)->Wait() == SIGTERM ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalQueueDeathTest, AWriteToAClosedPipeFailsInsteadOfKilling) {
  EXPECT_EXIT(
      {
        auto q = bot::SignalQueue::Install();
        if (!q.ok()) _exit(3);
        int fds[2];
        if (pipe(fds) != 0) _exit(5);
        close(fds[0]);
        const ssize_t w = write(fds[1], "x", 1);
        _exit(w < 0 && errno == EPIPE ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalQueueDeathTest, TheSessionEndingWakesTheWaiterAndTakesTheOneSlot) {
  // Posted from another thread while main waits; a signal after it is dropped.
  EXPECT_EXIT(
      {
        auto q = bot::SignalQueue::Install();
        if (!q.ok()) _exit(3);
        (*q)->Subscribe();
        std::thread gateway([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          (*q)->PostSessionEnded();
        });
        const int got = (*q)->Wait();
        gateway.join();
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _exit(got == bot::SignalQueue::kSessionEnded && (*q)->Wait() == got ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // Posted while still starting (before Subscribe): Wait returns it at once afterwards. A
  // signal that comes first keeps the slot.
  EXPECT_EXIT(
      {
        auto q = bot::SignalQueue::Install();
        if (!q.ok()) _exit(3);
        (*q)->PostSessionEnded();
        (*q)->Subscribe();
        _exit((*q)->Wait() == bot::SignalQueue::kSessionEnded ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        auto q = bot::SignalQueue::Install();
        if (!q.ok()) _exit(3);
        (*q)->Subscribe();
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (*q)->PostSessionEnded();
        _exit((*q)->Wait() == SIGINT ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
