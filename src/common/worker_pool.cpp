/*
 * Runs posted tasks on threads that share one State through a shared_ptr, so it lives on even when
 * Stop detaches them. The mutex guards the queue, the counters and the flags, and a worker drops
 * it while its task runs. The pool is idle when nothing is queued, running or held; a finishing
 * task or a released token that brings this about wakes the waiters.
 */
#include "common/worker_pool.hpp"

#include <exception>

#include "common/log.hpp"

namespace common {

WorkerPool::WorkerPool(std::size_t threads) : state_(std::make_shared<State>()) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back(Run, state_);
}

WorkerPool::~WorkerPool() { Stop(std::chrono::milliseconds(0)); }

bool WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
  }
  state_->cv.notify_one();
  return true;
}

bool WorkerPool::Stop(std::chrono::milliseconds wait) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.joined) return true;
  s.stopping = true;
  s.cv.notify_all();
  bool drained = s.idle_cv.wait_for(lock, wait, [&s] { return s.Idle(); });
  // Cleared under the lock, so a detached worker that finishes its task finds an empty queue with
  // stopping set and returns.
  if (!drained) s.queue.clear();
  s.joined = true;
  lock.unlock();
  s.cv.notify_all();
  for (auto& t : threads_) {
    // A task still running after the wait keeps its thread; it ends with the process.
    if (drained) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
  return drained;
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  return s.idle_cv.wait_until(lock, deadline, [&s] { return s.Idle(); });
}

std::shared_ptr<void> WorkerPool::Hold() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->held;
  }
  // A shared_ptr built with a deleter runs it even for a null pointer, so the last copy gives the
  // hold back. The token itself compares equal to nullptr.
  return std::shared_ptr<void>(nullptr, [state = state_](void*) {
    std::lock_guard<std::mutex> lock(state->mu);
    --state->held;
    if (state->Idle()) state->idle_cv.notify_all();
  });
}

std::size_t WorkerPool::held() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->held;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->queue.size();
}

std::size_t WorkerPool::running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

void WorkerPool::Run(std::shared_ptr<State> state) {
  State& s = *state;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.cv.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
    if (s.queue.empty()) return;  // stopping and nothing left
    std::function<void()> task = std::move(s.queue.front());
    s.queue.pop_front();
    ++s.running;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      Logf("handler failed: {}", e.what());
    } catch (...) {
      Log("handler failed: unknown exception");
    }
    // Destroys the captures before the lock is taken: one of them may be a Hold token, whose
    // deleter locks the same mutex and would deadlock. It also means the pool is not idle until
    // they are gone.
    task = nullptr;
    lock.lock();
    --s.running;
    if (s.Idle()) s.idle_cv.notify_all();
  }
}

}  // namespace common
