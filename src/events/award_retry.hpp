#pragma once

// Awards that outlive a database outage. An award whose failure is a refused or lost connection,
// or a statement the server cancelled (its statement timeout, while a lock held the statement
// up), is tried again with growing, jittered pauses for about a minute, so that a restart or a
// short stop of the server delays the backlog of messages instead of dropping it. The log is told
// once when awards start failing and once when they recover, with the number given up meanwhile.
//
// A retry runs the whole award again (switch read, member read, upsert). When the connection
// broke after the server had applied the upsert but before its answer arrived, the retry reads
// the stored row and adds a second gain: the award is at least once, not exactly once. The
// server's own shutdowns (restart, fast or immediate stop) abort a statement that has not
// committed, so only a connection that vanishes in the instant between commit and answer can
// cause it; the member lock of the level service keeps other awards of that member out of the
// retry's read and write. The tables hold no per-message key that would make the upsert
// idempotent, and dropping such awards instead would lose every award in flight at each restart.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/result.hpp"
#include "db/services/level/service.hpp"

namespace events {

/// How a failed award is tried again.
struct AwardRetryPolicy {
  std::chrono::milliseconds first_delay{50};
  std::chrono::milliseconds max_delay{2000};
  /// From the first failure of one award; after this it is given up.
  std::chrono::milliseconds give_up_after{60000};
};

/// The clock, the pause and the jitter a retry uses; replaceable for tests.
struct RetryTiming {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  /// Uniform in [0, 1): where in [delay / 2, delay] the pause falls.
  std::function<double()> jitter;

  static RetryTiming Real();
};

/// The process's account of failing awards: one log line when the first award fails with a
/// retryable error, one when awards succeed again and none is still retrying, with the count of
/// awards given up in between. Thread-safe.
class AwardOutage {
 public:
  using LogFn = std::function<void(std::string_view)>;
  explicit AwardOutage(LogFn log);

  /// An award failed with a retryable error and is about to be retried.
  void StartRetry(const common::Error& error);
  /// An award that was retrying ends: with success, or given up.
  void EndRetry(bool succeeded);
  /// An award succeeded at its first attempt.
  void Succeeded();

 private:
  void RecoverLocked();

  LogFn log_;
  std::mutex mu_;
  bool failing_ =
      false;  // written under mu_; read without it on the hot path through failing_hint_
  std::atomic<bool> failing_hint_{false};
  int retrying_ = 0;
  std::uint64_t lost_ = 0;
};

/// The account the message handler reports to (it logs through common::Log).
AwardOutage& ProcessAwardOutage();

using AwardResult = common::Result<services::level::Result>;

/// Runs `award` until it succeeds, fails with an error that is neither ErrorKind::kUnavailable
/// nor a statement the server cancelled (SQLSTATE 57014), or the policy's time is up; returns the
/// last outcome. Pauses between attempts double from first_delay up to max_delay, each jittered
/// down by up to half.
AwardResult AwardWithRetry(const std::function<AwardResult()>& award, AwardOutage& outage,
                           const AwardRetryPolicy& policy, const RetryTiming& timing);

/// The same for an award whose first attempt has already given `first`.
AwardResult AwardWithRetry(AwardResult first, const std::function<AwardResult()>& award,
                           AwardOutage& outage, const AwardRetryPolicy& policy,
                           const RetryTiming& timing);

/// The same with the default policy, real time, and the process's account.
AwardResult AwardWithRetry(AwardResult first, const std::function<AwardResult()>& award);

}  // namespace events
