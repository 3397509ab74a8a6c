#include "events/award_retry.hpp"

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

#include "common/log.hpp"

namespace events {
namespace {

using Clock = std::chrono::steady_clock;

// query_canceled: the server cancelled the statement (its statement timeout, typically while a
// lock held it up), so it committed nothing and may run again.
constexpr std::string_view kQueryCanceled = "57014";

bool Retryable(const common::Error& error) {
  return error.kind() == common::ErrorKind::kUnavailable || error.sqlstate() == kQueryCanceled;
}

double ThreadJitter() {
  // One engine per thread needs no lock. Mixing the thread id into the seed gives threads that
  // start together different pauses.
  thread_local std::minstd_rand engine(static_cast<std::uint32_t>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<std::size_t>(Clock::now().time_since_epoch().count())));
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

RetryTiming RetryTiming::Real() {
  return RetryTiming{
      [] { return Clock::now(); },
      [](Clock::duration d) { std::this_thread::sleep_for(d); },
      ThreadJitter,
  };
}

AwardOutage::AwardOutage(LogFn log) : log_(std::move(log)) {}

void AwardOutage::StartRetry(const common::Error& error) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted even when the outage is already open, since recovery waits for this number to reach
  // zero.
  ++retrying_;
  if (failing_) return;
  failing_ = true;
  failing_hint_.store(true, std::memory_order_release);
  // Logging under mu_ keeps the failing and recovered lines in order, but log_ must not call back
  // into this object, as the mutex is not recursive.
  log_(fmt::format("Awards are failing, retrying: {}", error.message()));
}

void AwardOutage::EndRetry(bool succeeded) {
  std::lock_guard<std::mutex> lock(mu_);
  --retrying_;
  // Giving up does not close the outage. If A and B retry, A succeeds and B gives up, the next
  // success logs "1 lost".
  if (!succeeded) {
    ++lost_;
    return;
  }
  RecoverLocked();
}

void AwardOutage::Succeeded() {
  // Every message passes here: outside an outage it costs one atomic load.
  if (!failing_hint_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mu_);
  RecoverLocked();
}

void AwardOutage::RecoverLocked() {
  // While an award is still waiting for the database, the outage is not over for it: recovering
  // now would open a second outage when it fails once more.
  if (!failing_ || retrying_ > 0) return;
  failing_ = false;
  failing_hint_.store(false, std::memory_order_release);
  const std::uint64_t lost = std::exchange(lost_, 0);
  log_(fmt::format("Awards recovered; {} lost", lost));
}

AwardOutage& ProcessAwardOutage() {
  // Never destroyed: handler threads may still report while the process exits.
  static AwardOutage& outage = *new AwardOutage([](std::string_view line) { common::Log(line); });
  return outage;
}

AwardResult AwardWithRetry(const std::function<AwardResult()>& award, AwardOutage& outage,
                           const AwardRetryPolicy& policy, const RetryTiming& timing) {
  return AwardWithRetry(award(), award, outage, policy, timing);
}

AwardResult AwardWithRetry(AwardResult first, const std::function<AwardResult()>& award,
                           AwardOutage& outage, const AwardRetryPolicy& policy,
                           const RetryTiming& timing) {
  AwardResult result = std::move(first);
  if (result.ok()) {
    outage.Succeeded();
    return result;
  }
  if (!Retryable(result.error())) return result;

  outage.StartRetry(result.error());
  const Clock::time_point give_up = timing.now() + policy.give_up_after;
  Clock::duration delay = policy.first_delay;
  for (;;) {
    const Clock::time_point now = timing.now();
    if (now >= give_up) break;
    // Half the delay is fixed and the rest is scaled by jitter: 50 ms with jitter 0.5 gives 25 +
    // 12.5 = 37.5 ms.
    const auto half = delay / 2;
    auto pause = half + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, Clock::period>(
                                static_cast<double>((delay - half).count()) * timing.jitter()));
    // The pause is cut to the time left, and one more attempt still follows it: with 300 ms left
    // and a 2000 ms delay, it sleeps 300 ms, tries, and stops at the check above if that fails.
    timing.sleep(std::min<Clock::duration>(pause, give_up - now));
    delay = std::min<Clock::duration>(delay * 2, policy.max_delay);

    result = award();
    if (result.ok()) {
      outage.EndRetry(true);
      return result;
    }
    // Anything but an outage (the pool closed for shutdown, a missing table) ends the retries.
    if (!Retryable(result.error())) break;
  }
  // Reached when time runs out or a retry fails with another kind of error; both count as lost.
  outage.EndRetry(false);
  return result;
}

AwardResult AwardWithRetry(AwardResult first, const std::function<AwardResult()>& award) {
  static const RetryTiming& timing = *new RetryTiming(RetryTiming::Real());
  return AwardWithRetry(std::move(first), award, ProcessAwardOutage(), AwardRetryPolicy{}, timing);
}

}  // namespace events
