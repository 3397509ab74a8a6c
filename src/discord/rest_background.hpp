#pragma once

// The REST client's internals shared by rest.cpp and rest_background.cpp: the outcome of one
// exchange, and the background queue. Included by those two files only.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"
#include "discord/rest.hpp"

namespace discord {

/// Whole seconds, rounded up, for "N s to wait" texts.
long long CeilSeconds(std::chrono::steady_clock::duration d);

/// A request given up unsent because the client is shutting down: ErrorKind::kCancelled.
common::Error ShutdownError(std::string message);

// What an exchange ended with: a result to hand back, or a wait and another attempt (with the
// result to hand back should the retry not happen).
struct RestClient::Step {
  bool retry = false;
  Clock::duration wait{};
  std::optional<common::Result<HttpResponse>> result;
};

// Queues per route (and major parameter), a scheduler thread that wakes each queue when its
// rate limit allows and hands its head to a small pool of senders. A queue has at most one
// request in flight, so that what the answer teaches about the bucket counts for the next one.
class RestClient::Background {
 public:
  explicit Background(RestClient& client);
  ~Background();

  // As RestClient's methods of the same names say.
  void Submit(HttpRequest request, Done done, Priority priority);
  std::size_t Depth() const;
  bool WaitIdle(Clock::time_point deadline);
  void Stop();
  // The deadline changed: the scheduler looks again.
  void Wake();

 private:
  struct Job {
    HttpRequest request;
    Route route;
    std::string lane;
    bool low = false;  // Priority::kLow
    std::vector<std::string> secrets;
    Done done;
    int attempt = 0;
    std::chrono::milliseconds backoff{250};
  };
  struct Lane {
    std::deque<Job> jobs;    // waiting, oldest first
    bool in_flight = false;  // its head is with a sender
    bool scheduled = false;  // its key is in ready_, ready_low_ or timers_ (exactly once)
    bool low = false;        // its requests are of Priority::kLow
  };
  struct Failure {
    Done done;
    common::Error error;
  };

  static void Call(const Done& done, common::Result<HttpResponse> result);
  static void LogDrops(std::size_t n);
  // Why a new request is refused at once, if it is; with mu_ held.
  std::optional<common::Error> RefusalLocked(const HttpRequest& request, std::size_t* drops_to_log)
      REQUIRES(mu_);
  void Finished(std::size_t n) EXCLUDES(mu_);
  void Schedule(const std::string& key, Lane& lane, std::optional<Clock::time_point> at)
      REQUIRES(mu_);
  void FailQueuedLocked(std::vector<Failure>& failures) REQUIRES(mu_);
  void FailPastDeadlineLocked(Clock::time_point now, Clock::time_point deadline,
                              std::vector<Failure>& failures) REQUIRES(mu_);
  // With mu_ held: whether the invalid-request count holds the queue back now; the line that
  // says so when that changed.
  std::optional<std::string> UpdateHoldLocked() REQUIRES(mu_);
  Clock::time_point NextWakeLocked(Clock::time_point now, Clock::time_point deadline) const
      REQUIRES(mu_);
  void RunScheduler() EXCLUDES(mu_);
  // With mu_ held: the queues ready now, the low ones after the others.
  void DispatchLocked(Clock::time_point now, Clock::time_point deadline,
                      std::vector<Failure>& failures) REQUIRES(mu_);
  void DispatchReadyLocked(std::deque<std::string>& ready, Clock::time_point now,
                           Clock::time_point deadline, std::vector<Failure>& failures)
      REQUIRES(mu_);
  // With mu_ held: a slot for the head of a queue now (zero), or how long to wait for one.
  Clock::duration AcquireLocked(const Job& head, Clock::time_point now) REQUIRES(mu_);
  void RunSender() EXCLUDES(mu_);
  Step Send(Job& job) EXCLUDES(mu_);
  // With mu_ held, after job's exchange: back to its queue's head for a retry (true), or its
  // queue goes on without it.
  bool RequeueLocked(Job& job, const Step& step) REQUIRES(mu_);

  RestClient& client_;
  mutable common::Mutex mu_;
  common::CondVar cv_;       // the scheduler: work, a finished exchange, a new deadline
  common::CondVar send_cv_;  // the senders: a request to send
  common::CondVar idle_cv_;  // depth_ fell to zero
  std::unordered_map<std::string, Lane> lanes_ GUARDED_BY(mu_);
  std::deque<std::string> ready_ GUARDED_BY(mu_);           // queues to try now
  std::deque<std::string> ready_low_ GUARDED_BY(mu_);       // ... of low priority
  std::deque<Clock::time_point> low_sent_ GUARDED_BY(mu_);  // low ones sent in the last second
  std::multimap<Clock::time_point, std::string> timers_ GUARDED_BY(mu_);  // queues to try later
  std::deque<Job> outbox_ GUARDED_BY(mu_);  // slot taken, waiting for a sender
  std::size_t depth_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
  std::size_t dropped_ GUARDED_BY(mu_) = 0;  // refused since the last line about it
  bool drop_logged_ GUARDED_BY(mu_) = false;
  Clock::time_point last_drop_log_ GUARDED_BY(mu_){};
  std::atomic<bool> abort_{false};
  common::Mutex stop_mu_ ACQUIRED_BEFORE(mu_);  // one Stop at a time
  std::thread scheduler_;
  std::vector<std::thread> senders_;
};

}  // namespace discord
