#pragma once

// SIGINT, SIGTERM and SIGHUP for a process that keeps their default effect until it is ready for
// an orderly shutdown, and from then on takes exactly one of them, or the news that its Discord
// session ended for good, whichever comes first.
//
// Taking a signal with a handler would interrupt whichever thread the kernel picks (a REST call,
// a database call) with EINTR. Instead the signals are blocked in every thread and one watcher
// thread takes them with sigwait; before Subscribe it reproduces the default effect itself.

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace bot {

class SignalQueue {
 public:
  /// What Wait returns after PostSessionEnded; no signal has this number.
  static constexpr int kSessionEnded = -1;

  /// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it creates
  /// later, starts the watcher, and ignores SIGPIPE. Call it first thing in main, before any
  /// other thread exists. Until Subscribe, a signal ends the process as its default action would
  /// (or is dropped when the process was started with it ignored). SIGHUP inherited ignored
  /// stays ignored throughout.
  static common::Result<std::unique_ptr<SignalQueue>> Install();

  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  /// From now on the first signal is kept in a one-slot queue; every later one is dropped.
  void Subscribe();

  /// Puts kSessionEnded into the queue unless it holds something already; before Subscribe too,
  /// so that Wait returns at once after it. Quick and callable from any thread.
  void PostSessionEnded();
  /// PostSessionEnded as a callback for discord::SessionOptions::on_fatal (the reason is not
  /// used: the Gateway logs it). The queue must outlive every call.
  std::function<void(const std::string& reason)> SessionEndedCallback();

  /// Waits until a signal (or kSessionEnded) is in the queue and returns it. Only meaningful
  /// after Subscribe.
  int Wait();

  struct State;

 private:
  explicit SignalQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace bot
