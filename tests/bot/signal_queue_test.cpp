#include "bot/signal_queue.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

// Waits (bounded) until the thread sleeps in the kernel, as one blocked in a wait does: its
// state in /proc is "S". False when it did not within ten seconds.
bool WaitUntilAsleep(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the state follows the name, which may itself hold spaces or ')'.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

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
          // Proving an absence: the signal ends the process long before this; only a swallowed
          // one lets it reach the exit below.
          std::this_thread::sleep_for(std::chrono::seconds(5));
          _exit(0);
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
        // Proving an absence: none of them kills the process in this time.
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
        // Proving an absence: the ignored signal does not end the process in this time.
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
        std::promise<void> done;
        std::thread worker([ended = done.get_future()] { ended.wait(); });
        (*q)->Subscribe();
        for (int n = 0; n < 20; ++n) kill(getpid(), SIGINT);
        const int got = (*q)->Wait();
        done.set_value();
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
        // Proving an absence, twice: the hang-up neither ends the process nor is queued.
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
        const pid_t main_thread = static_cast<pid_t>(syscall(SYS_gettid));
        std::thread gateway([&] {
          // Posted once main sleeps in Wait, so that the post has to wake it.
          if (!WaitUntilAsleep(main_thread)) _exit(6);
          (*q)->PostSessionEnded();
        });
        const int got = (*q)->Wait();
        gateway.join();
        kill(getpid(), SIGTERM);
        // Proving an absence: the signal does not replace what the slot holds in this time.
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
        const int first = (*q)->Wait();  // returns once the signal is in the slot
        (*q)->PostSessionEnded();
        _exit(first == SIGINT && (*q)->Wait() == SIGINT ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
