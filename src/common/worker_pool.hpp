#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

/// A fixed set of threads running posted tasks, each task once, in no particular order.
/// An exception that escapes a task is logged and swallowed; the worker goes on.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  /// Stop() without any wait. Only an idle pool has its threads joined; otherwise the queue is
  /// dropped and the threads are detached: a task still running goes on without the pool (until
  /// it ends or the process does), and the destructor returns at once. After an earlier Stop()
  /// it does nothing.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues a task. Returns false (and drops the task) once Stop() was called.
  bool Post(std::function<void()> task);

  /// Stops taking tasks, waits up to `wait` for queued and running tasks to finish, and returns
  /// true if they all did. Threads are joined only if they finished in time; otherwise they are
  /// detached and the remaining queue is dropped.
  bool Stop(std::chrono::milliseconds wait);

  /// Waits until nothing is queued or running, or `deadline` has passed; true if idle then.
  /// Tasks may still be posted meanwhile.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  /// For work a task started that ends elsewhere (a completion on another thread): until the
  /// token is destroyed, the pool counts as busy, so that WaitIdle and Stop wait for the work as
  /// for a running task. Thread-safe; the token may outlive the pool.
  std::shared_ptr<void> Hold();
  /// Tokens of Hold not destroyed yet. Thread-safe.
  std::size_t held() const;

  /// Tasks posted but not started yet (running ones not counted). Thread-safe.
  std::size_t queued() const;
  /// Tasks running now. Thread-safe.
  std::size_t running() const;

  std::size_t size() const { return threads_.size(); }

 private:
  // Shared with the threads, so that a thread detached by a timed-out Stop() stays valid.
  struct State {
    std::mutex mu;
    std::condition_variable cv;       // tasks available or stopping
    std::condition_variable idle_cv;  // a task finished
    std::deque<std::function<void()>> queue;
    std::size_t running = 0;
    std::size_t held = 0;  // tokens of Hold
    bool Idle() const { return queue.empty() && running == 0 && held == 0; }
    bool stopping = false;
    bool joined = false;
  };
  static void Run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace common
