/*
 * Sends REST requests in the background, one at a time per lane and in order, and reports each
 * outcome through the job's callback. Submit files a job in its lane; the scheduler thread asks
 * the rate limiter for a slot for the lane's head and moves it to the outbox, where a sender picks
 * it up, makes the exchange and either puts it back for a retry or calls its callback. mu_ guards
 * all of this state and is released around exchanges and callbacks. Stop ends the threads first
 * and fails what is left afterwards.
 */
#include "discord/rest_background.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/log.hpp"
#include "discord/rest.hpp"

namespace discord {

using Clock = RestClient::Clock;

// Truncates and adds one, so a wait is not understated: 1500 ms truncates to 1 and reads as 2.
long long CeilSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count() + 1;
}

// The kind is what tells callers apart: the session's StatusOnly counts a request as given up only
// when it sees kCancelled.
common::Error ShutdownError(std::string message) {
  return common::Error(std::move(message), common::ErrorKind::kCancelled);
}

// The threads start in the body, when every member they touch is already constructed. An option of
// zero or less still gives one sender, without which the outbox would not empty.
RestClient::Background::Background(RestClient& client) : client_(client) {
  scheduler_ = std::thread([this] { RunScheduler(); });
  const int senders = std::max(1, client_.options_.background_senders);
  for (int i = 0; i < senders; ++i) senders_.emplace_back([this] { RunSender(); });
}

RestClient::Background::~Background() { Stop(); }

// Checks in order: stopped, past the deadline, full. Only a full queue counts as a drop, and its
// error has no kCancelled. The first drop is reported at once; later ones add up in dropped_ until
// a minute has passed since the last line. The count goes out through drops_to_log so that Submit
// can write the line without mu_.
std::optional<common::Error> RestClient::Background::RefusalLocked(const HttpRequest& request,
                                                                   std::size_t* drops_to_log) {
  if (stopping_) {
    return ShutdownError(fmt::format("{} not sent: the REST client has stopped", request.method));
  }
  if (Clock::now() >= client_.Deadline()) {
    return ShutdownError(
        fmt::format("{} not sent: the shutdown deadline has passed", request.method));
  }
  // depth_ also counts requests with a sender, so the bound covers accepted work up to the end of
  // its callback, not just what waits.
  if (depth_ < client_.options_.max_background) return std::nullopt;
  ++dropped_;
  const Clock::time_point now = Clock::now();
  if (!drop_logged_ || now - last_drop_log_ >= std::chrono::minutes(1)) {
    *drops_to_log = std::exchange(dropped_, 0);
    last_drop_log_ = now;
    drop_logged_ = true;
  }
  return common::Error(fmt::format("{} not sent: the background queue is full", request.method));
}

void RestClient::Background::Submit(HttpRequest request, Done done, Priority priority) {
  Job job;
  job.route = ClassifyRoute(request.method, request.path);
  job.low = priority == Priority::kLow;
  // A low request never waits behind a normal one of the same route, nor holds one back.
  job.lane = (job.low ? "low " : "") + job.route.key + " " + job.route.major;
  // Must come before the request is moved into the job, as the secrets are read from it.
  job.secrets = client_.SecretsOf(request);
  job.request = std::move(request);
  job.done = std::move(done);
  std::optional<common::Error> refused;
  std::size_t drops_to_log = 0;
  {
    common::MutexLock lock(mu_);
    refused = RefusalLocked(job.request, &drops_to_log);
    if (!refused) {
      ++depth_;
      // A copy, because the job that owns the string is moved into the lane before Schedule needs
      // the key.
      const std::string key = job.lane;
      Lane& lane = lanes_[key];
      lane.low = job.low;
      lane.jobs.push_back(std::move(job));
      // A lane in flight is scheduled again by RequeueLocked, and a scheduled one already has its
      // key in a list; adding it here too would break the rule of one key per lane.
      if (!lane.in_flight && !lane.scheduled) Schedule(key, lane, std::nullopt);
    }
  }
  if (drops_to_log > 0) LogDrops(drops_to_log);
  if (!refused) {
    cv_.NotifyOne();
  } else {
    // A refused job was not moved, so its callback is still here. It runs on the submitting thread
    // without mu_, since it may call Submit again.
    Call(job.done, std::move(*refused));
  }
}

// Taking and releasing mu_ waits out a scheduler that has read the old deadline but not yet begun
// to wait; otherwise the notice could fall between the two.
void RestClient::Background::Wake() {
  { common::MutexLock lock(mu_); }
  cv_.NotifyOne();
}

std::size_t RestClient::Background::Depth() const {
  common::MutexLock lock(mu_);
  return depth_;
}

// Idle means the callbacks have returned too, as Finished lowers depth_ only after them. On a
// timeout the depth is read once more, in case it reached zero at the last moment.
bool RestClient::Background::WaitIdle(Clock::time_point deadline) {
  common::MutexLock lock(mu_);
  while (depth_ != 0) {
    if (!idle_cv_.WaitUntil(mu_, deadline)) return depth_ == 0;
  }
  return true;
}

// A repeated call finds no thread to join and no job left, so it changes nothing. Jobs are
// collected only after the joins, when the joined threads can no longer move one between the lanes
// and the outbox.
void RestClient::Background::Stop() {
  common::MutexLock stop_lock(stop_mu_);
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
    // Each exchange was handed this flag's address by Send, so requests already with a sender see
    // the stop as well.
    abort_.store(true);
  }
  cv_.NotifyAll();
  send_cv_.NotifyAll();
  // A `done` that stops the client runs on one of these threads, which ends once it returns.
  auto join = [](std::thread& t) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  };
  join(scheduler_);
  for (std::thread& t : senders_) join(t);
  std::vector<Job> left;
  {
    common::MutexLock lock(mu_);
    for (auto& [key, lane] : lanes_) {
      for (Job& job : lane.jobs) left.push_back(std::move(job));
    }
    for (Job& job : outbox_) left.push_back(std::move(job));
    lanes_.clear();
    outbox_.clear();
    ready_.clear();
    ready_low_.clear();
    low_sent_.clear();
    timers_.clear();
  }
  // Outside mu_, because a callback may submit again; it is then refused through stopping_.
  for (Job& job : left) {
    Call(job.done, ShutdownError(fmt::format("{} not sent: the REST client has stopped",
                                             job.request.method)));
  }
  Finished(left.size());
}

// An exception leaving a thread's function would end the process, so whatever a callback throws
// stops here.
void RestClient::Background::Call(const Done& done, common::Result<HttpResponse> result) {
  if (!done) return;
  try {
    done(std::move(result));
  } catch (const std::exception& e) {
    common::Logf("discord: a background request's callback failed: {}", e.what());
  } catch (...) {
    common::Log("discord: a background request's callback failed with an unknown exception");
  }
}

void RestClient::Background::LogDrops(std::size_t n) {
  common::Logf("discord: background queue full; dropped {} request{} in the last minute", n,
               n == 1 ? "" : "s");
}

// Call it after the callbacks of the n requests, or WaitIdle would return while one still runs.
// The min keeps the unsigned count from wrapping below zero.
void RestClient::Background::Finished(std::size_t n) {
  if (n == 0) return;
  common::MutexLock lock(mu_);
  depth_ -= std::min(depth_, n);
  if (depth_ == 0) idle_cv_.NotifyAll();
}

// The lane must not be scheduled already. Without a time the key goes to the ready list of the
// lane's priority, with one to the timers.
void RestClient::Background::Schedule(const std::string& key, Lane& lane,
                                      std::optional<Clock::time_point> at) {
  lane.scheduled = true;
  if (at) {
    timers_.emplace(*at, key);
  } else {
    (lane.low ? ready_low_ : ready_).push_back(key);
  }
}

// With mu_ held, once the deadline has passed: fails every queued request (not those with a
// sender).
void RestClient::Background::FailQueuedLocked(std::vector<Failure>& failures) {
  for (auto& [key, lane] : lanes_) {
    for (Job& job : lane.jobs) {
      failures.push_back(
          {std::move(job.done), ShutdownError(fmt::format("{} not sent: {}", job.request.method,
                                                          "the shutdown deadline has passed"))});
    }
    // The emptied lane stays, as its key may still be in a list; DispatchReadyLocked erases it
    // when that key comes up. depth_ is left to the scheduler, which calls Finished after the
    // callbacks.
    lane.jobs.clear();
  }
}

// With mu_ held: a queue whose head waits until after the deadline cannot send anything before
// it, so all of it fails now rather than at the deadline.
void RestClient::Background::FailPastDeadlineLocked(Clock::time_point now,
                                                    Clock::time_point deadline,
                                                    std::vector<Failure>& failures) {
  // Timers are sorted by time, so all from lower_bound on are at or past the deadline. With the
  // deadline 5 s away, a lane due in 7.5 s fails whole with "8 s to wait", and one due in 3 s
  // stays.
  for (auto it = timers_.lower_bound(deadline); it != timers_.end(); it = timers_.erase(it)) {
    auto lane = lanes_.find(it->second);
    if (lane == lanes_.end()) continue;
    for (Job& job : lane->second.jobs) {
      failures.push_back(
          {std::move(job.done),
           ShutdownError(fmt::format("rate limited: {} s to wait, past the shutdown deadline",
                                     CeilSeconds(it->first - now)))});
    }
    lane->second.jobs.clear();
    lane->second.scheduled = false;
    if (!lane->second.in_flight) lanes_.erase(lane);
  }
}

// Gives a line only when the state flips. With a limit of 100, a count going from 99 to 100 starts
// the hold and returns a line; 101 returns nothing. A hold stops dispatching, while Submit still
// accepts requests.
std::optional<std::string> RestClient::Background::UpdateHoldLocked() {
  const std::size_t invalid = client_.invalid_.Count();
  const bool hold = invalid >= client_.options_.invalid_request_hold;
  if (hold == held_) return std::nullopt;
  held_ = hold;
  if (hold) {
    return fmt::format(
        "discord: {} invalid requests (401, 403, 429) in the last ten minutes; holding back "
        "background requests",
        invalid);
  }
  return fmt::format(
      "discord: invalid requests in the last ten minutes down to {}; sending background requests "
      "again",
      invalid);
}

Clock::time_point RestClient::Background::NextWakeLocked(Clock::time_point now,
                                                         Clock::time_point deadline) const {
  // max() stands for no timed reason to wake, and the scheduler then waits for a notice alone.
  Clock::time_point wake = Clock::time_point::max();
  if (!timers_.empty()) wake = timers_.begin()->first;
  // The count of invalid requests falls as time passes, without a notice, so a held queue looks
  // again every second.
  if (held_) wake = std::min(wake, now + std::chrono::seconds(1));
  // Gets leftover drops reported even if no further request is refused.
  if (dropped_ > 0) wake = std::min(wake, last_drop_log_ + std::chrono::minutes(1));
  // A deadline already passed is left out; as a wake time it would end each wait at once and keep
  // the loop spinning.
  if (depth_ > 0 && deadline > now) wake = std::min(wake, deadline);
  return wake;
}

void RestClient::Background::RunScheduler() {
  mu_.Lock();
  while (!stopping_) {
    std::vector<Failure> failures;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = client_.Deadline();
    if (now >= deadline) FailQueuedLocked(failures);
    // The key moves from the timers to a ready list, so the lane's scheduled flag stays true.
    while (!timers_.empty() && timers_.begin()->first <= now) {
      auto lane = lanes_.find(timers_.begin()->second);
      if (lane != lanes_.end()) (lane->second.low ? ready_low_ : ready_).push_back(lane->first);
      timers_.erase(timers_.begin());
    }
    FailPastDeadlineLocked(now, deadline, failures);
    const std::optional<std::string> line = UpdateHoldLocked();
    if (!held_) DispatchLocked(now, deadline, failures);
    if (dropped_ > 0 && now - last_drop_log_ >= std::chrono::minutes(1)) {
      const std::size_t n = std::exchange(dropped_, 0);
      last_drop_log_ = now;
      mu_.Unlock();
      LogDrops(n);
      mu_.Lock();
    }
    if (!failures.empty() || line) {
      // Callbacks take mu_ themselves when they submit. The state may have changed by the time it
      // is locked again, so the pass starts over instead of waiting on old figures.
      mu_.Unlock();
      if (line) common::Log(*line);
      for (Failure& f : failures) Call(f.done, std::move(f.error));
      Finished(failures.size());
      mu_.Lock();
      continue;
    }
    // A lane whose head just failed was put back as ready, and its next request needs a pass now.
    if (!held_ && (!ready_.empty() || !ready_low_.empty())) continue;
    const Clock::time_point wake = NextWakeLocked(now, deadline);
    if (wake == Clock::time_point::max()) {
      cv_.Wait(mu_);
    } else {
      cv_.WaitUntil(mu_, wake);
    }
  }
  mu_.Unlock();
}

void RestClient::Background::DispatchLocked(Clock::time_point now, Clock::time_point deadline,
                                            std::vector<Failure>& failures) {
  // Normal lanes ask the limiter first; low ones get what is left.
  DispatchReadyLocked(ready_, now, deadline, failures);
  DispatchReadyLocked(ready_low_, now, deadline, failures);
}

RestClient::Clock::duration RestClient::Background::AcquireLocked(const Job& head,
                                                                  Clock::time_point now) {
  if (!head.low) return client_.limiter_.TryAcquire(head.route);
  while (!low_sent_.empty() && low_sent_.front() + std::chrono::seconds(1) <= now) {
    low_sent_.pop_front();
  }
  const auto share =
      static_cast<std::size_t>(std::max(1, client_.options_.low_priority_per_second));
  if (low_sent_.size() >= share) return low_sent_.front() + std::chrono::seconds(1) - now;
  // A fifth of the global limit stays for the normal requests that come while this one runs.
  const Clock::duration wait =
      client_.limiter_.TryAcquire(head.route, client_.limiter_.global_per_second() / 5);
  // Only a granted slot counts; recording refused tries would use up the share without sending
  // anything.
  if (wait <= wait.zero()) low_sent_.push_back(now);
  return wait;
}

// With mu_ held: gives each ready queue's head to a sender, or a timer for when its rate limit
// allows.
void RestClient::Background::DispatchReadyLocked(std::deque<std::string>& ready,
                                                 Clock::time_point now, Clock::time_point deadline,
                                                 std::vector<Failure>& failures) {
  // The size is taken once, so a key pushed back during the loop waits for the next pass and each
  // lane gets one try.
  for (std::size_t n = ready.size(); n > 0 && !ready.empty(); --n) {
    const std::string key = std::move(ready.front());
    ready.pop_front();
    auto it = lanes_.find(key);
    if (it == lanes_.end()) continue;
    Lane& lane = it->second;
    lane.scheduled = false;
    if (lane.in_flight) continue;
    if (lane.jobs.empty()) {
      lanes_.erase(it);
      continue;
    }
    Job& head = lane.jobs.front();
    const Clock::duration wait = AcquireLocked(head, now);
    if (wait > wait.zero()) {
      // Only the head fails here. The lane becomes ready again, and the next pass tries the
      // following job or erases the lane if none is left.
      if (now + wait >= deadline) {
        failures.push_back(
            {std::move(head.done),
             ShutdownError(fmt::format("rate limited: {} s to wait, past the shutdown deadline",
                                       CeilSeconds(wait)))});
        lane.jobs.pop_front();
        Schedule(key, lane, std::nullopt);
      } else {
        Schedule(key, lane, now + wait);
      }
      continue;
    }
    // Set before mu_ is released, so that no second request of this lane starts until
    // RequeueLocked clears it.
    lane.in_flight = true;
    outbox_.push_back(std::move(head));
    lane.jobs.pop_front();
    send_cv_.NotifyOne();
  }
}

RestClient::Step RestClient::Background::Send(Job& job) {
  try {
    return client_.Exchange(job.request, job.route, job.secrets, job.attempt, &job.backoff,
                            &abort_);
  } catch (const std::exception& e) {
    // Only an allocation could fail here; the request fails, the sender goes on.
    Step step;
    // RunSender dereferences the result, so it must be set; retry stays false and the failure is
    // final.
    step.result.emplace(
        common::Error(fmt::format("{} request failed: {}", job.request.method, e.what())));
    return step;
  }
}

// The lane still exists, as lanes in flight are not erased. On false the job is untouched, and
// RunSender hands the step's result to its callback; that includes a retry whose wait would end at
// or past the deadline.
bool RestClient::Background::RequeueLocked(Job& job, const Step& step) {
  Lane& lane = lanes_[job.lane];
  lane.in_flight = false;
  const Clock::time_point at = Clock::now() + step.wait;
  if (step.retry && !stopping_ && at < client_.Deadline()) {
    // Back to the head of its queue, for the advised wait.
    ++job.attempt;
    const std::string key = job.lane;
    lane.jobs.push_front(std::move(job));
    Schedule(key, lane, at);
    cv_.NotifyOne();
    return true;
  }
  // Submit did not schedule jobs that came during the exchange, so this must, or they would be
  // stranded. An empty lane is erased to keep the map from growing with each new route.
  if (!lane.jobs.empty()) {
    Schedule(job.lane, lane, std::nullopt);
    cv_.NotifyOne();
  } else if (!lane.scheduled) {
    lanes_.erase(job.lane);
  }
  return false;
}

void RestClient::Background::RunSender() {
  mu_.Lock();
  for (;;) {
    while (!stopping_ && outbox_.empty()) send_cv_.Wait(mu_);
    // Leaves the outbox as it is; Stop fails those jobs after joining.
    if (stopping_) break;
    Job job = std::move(outbox_.front());
    outbox_.pop_front();
    mu_.Unlock();
    Step step = Send(job);
    mu_.Lock();
    // The loop goes round with mu_ held, as its wait requires.
    if (RequeueLocked(job, step)) continue;
    mu_.Unlock();
    Call(job.done, std::move(*step.result));
    Finished(1);
    mu_.Lock();
  }
  mu_.Unlock();
}

// ---------- RestClient's side of the background ----------

void RestClient::Submit(HttpRequest request, Done done, Priority priority) {
  Background* background = nullptr;
  {
    common::MutexLock lock(background_mu_);
    if (!background_stopped_) {
      // The threads start with the first request. Creating them under background_mu_ keeps two
      // first callers from making two queues, and after a stop none is made.
      if (!background_) background_ = std::make_unique<Background>(*this);
      background = background_.get();
    }
  }
  if (background == nullptr) {
    if (done) {
      done(ShutdownError(fmt::format("{} not sent: the REST client has stopped", request.method)));
    }
    return;
  }
  background->Submit(std::move(request), std::move(done), priority);
}

// Takes the queue's mu_ while holding background_mu_, so code holding mu_ must not ask for
// background_mu_. Before the first Submit the depth is 0.
std::size_t RestClient::BackgroundDepth() const {
  common::MutexLock lock(background_mu_);
  return background_ ? background_->Depth() : 0;
}

bool RestClient::WaitBackgroundIdle(Clock::time_point deadline) {
  Background* background = nullptr;
  {
    common::MutexLock lock(background_mu_);
    background = background_.get();
  }
  // Waits without background_mu_, so that callbacks and other threads can go on submitting.
  return background == nullptr || background->WaitIdle(deadline);
}

void RestClient::StopBackground() {
  Background* background = nullptr;
  {
    common::MutexLock lock(background_mu_);
    // The flag comes first, so a later Submit is refused here. One that already fetched the
    // pointer is refused by the queue itself.
    background_stopped_ = true;
    background = background_.get();
  }
  // Outside the lock: Stop joins threads whose callbacks may be in Submit, waiting for
  // background_mu_.
  if (background != nullptr) background->Stop();
}

}  // namespace discord
