#pragma once

// SIGINT and SIGTERM for a process that keeps their default effect until it is ready for an
// orderly shutdown, and from then on takes exactly one of them.
//
// Taking a signal with a handler would interrupt whichever thread the kernel picks (a REST call,
// a database call) with EINTR. Instead both signals are blocked in every thread and one watcher
// thread takes them with sigwait; before Subscribe it reproduces the default effect itself.

#include <memory>

#include "common/result.hpp"

namespace bot {

class SignalQueue {
 public:
  /// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it creates later,
  /// and starts the watcher. Call it first thing in main, before any other thread exists.
  /// Until Subscribe, a signal ends the process as its default action would (or is dropped
  /// when the process was started with it ignored).
  static common::Result<std::unique_ptr<SignalQueue>> Install();

  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  /// From now on the first signal is kept in a one-slot queue; every later one is dropped.
  void Subscribe();

  /// Waits until a signal is in the queue and returns its number. Only meaningful after
  /// Subscribe.
  int Wait();

  struct State;

 private:
  explicit SignalQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace bot
