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
  // Not reached for SIGINT, SIGTERM or SIGHUP; keep the promise anyway.
  _exit(128 + sig);
}

void watch(std::shared_ptr<SignalQueue::State> st) {
  for (;;) {
    int sig = 0;
    if (sigwait(&st->set, &sig) != 0) continue;
    std::unique_lock lock(st->mu);
    if (!st->subscribed) {
      // SIGHUP is in the set only when it was not inherited ignored.
      const bool ignored = sig == SIGINT    ? st->ignored_sigint
                           : sig == SIGTERM ? st->ignored_sigterm
                                            : false;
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
  // A hang-up (the terminal or the session closed) ends the process just as SIGTERM does, so it
  // gets the same orderly shutdown. Started with it ignored (nohup), the process was asked to
  // outlive a hang-up, and so it stays ignored for good.
  if (!inheritedIgnored(SIGHUP)) sigaddset(&st->set, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &st->set, nullptr); rc != 0) {
    return common::Error(std::string("cannot block signals: ") + std::strerror(rc));
  }
  // A write to a closed pipe or socket (standard error read by a logger that went away) must
  // fail with EPIPE rather than kill the process. The bot starts no programs, so no child
  // inherits the ignored disposition.
  signal(SIGPIPE, SIG_IGN);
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

void SignalQueue::PostSessionEnded() {
  std::lock_guard lock(state_->mu);
  if (state_->queued != 0) return;
  state_->queued = kSessionEnded;
  state_->cv.notify_all();
}

std::function<void(const std::string&)> SignalQueue::SessionEndedCallback() {
  return [this](const std::string&) { PostSessionEnded(); };
}

int SignalQueue::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->queued != 0; });
  return state_->queued;
}

}  // namespace bot
