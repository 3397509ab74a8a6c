#include "bot/signal_queue.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace bot {

struct SignalQueue::State {
  sigset_t set;
  bool ignored_sigint = false;  // as inherited from the parent
  bool ignored_sigterm = false;
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
  int queued = 0;  // the one slot; 0 while empty
};

namespace {

bool inheritedIgnored(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) != 0) return false;
  return current.sa_handler == SIG_IGN;
}

// Ends the process the way the signal's default action does: with the signal unblocked in
// this thread and its default disposition, raising it terminates the whole process.
[[noreturn]] void dieBy(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  // Not reached for SIGINT or SIGTERM; keep the promise anyway.
  _exit(128 + sig);
}

void watch(std::shared_ptr<SignalQueue::State> st) {
  for (;;) {
    int sig = 0;
    if (sigwait(&st->set, &sig) != 0) continue;
    std::unique_lock lock(st->mu);
    if (!st->subscribed) {
      const bool ignored = sig == SIGINT ? st->ignored_sigint : st->ignored_sigterm;
      if (ignored) continue;
      lock.unlock();
      dieBy(sig);
    }
    if (st->queued != 0) continue;  // the slot is taken: this one is dropped
    st->queued = sig;
    st->cv.notify_all();
  }
}

}  // namespace

common::Result<std::unique_ptr<SignalQueue>> SignalQueue::Install() {
  auto st = std::make_shared<State>();
  st->ignored_sigint = inheritedIgnored(SIGINT);
  st->ignored_sigterm = inheritedIgnored(SIGTERM);
  sigemptyset(&st->set);
  sigaddset(&st->set, SIGINT);
  sigaddset(&st->set, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &st->set, nullptr); rc != 0) {
    return common::Error(std::string("cannot block signals: ") + std::strerror(rc));
  }
  try {
    // The watcher waits in sigwait for the life of the process; nothing can wake it for a
    // join, so it is detached and shares the state instead of borrowing it.
    std::thread(watch, st).detach();
  } catch (const std::exception& e) {
    pthread_sigmask(SIG_UNBLOCK, &st->set, nullptr);
    return common::Error(std::string("cannot start the signal watcher: ") + e.what());
  }
  return std::unique_ptr<SignalQueue>(new SignalQueue(std::move(st)));
}

SignalQueue::~SignalQueue() = default;

void SignalQueue::Subscribe() {
  std::lock_guard lock(state_->mu);
  state_->subscribed = true;
}

int SignalQueue::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->queued != 0; });
  return state_->queued;
}

}  // namespace bot
