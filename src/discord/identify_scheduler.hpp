#pragma once

// The IDENTIFY order and the day's budget that every shard of a session shares.

#include <chrono>
#include <mutex>
#include <optional>

#include "discord/gateway_policy.hpp"
#include "discord/json.hpp"

namespace discord {

/// The IDENTIFY pace (an IdentifyQueue) and the day's session-start budget (an IdentifyBudget),
/// shared by every shard of a session. Thread-safe.
class IdentifyScheduler {
 public:
  /// `window` zero paces nothing: every shard may identify at once.
  IdentifyScheduler(std::optional<SessionStartLimit> limit, std::chrono::milliseconds window);

  /// See IdentifyQueue.
  void Enqueue(int shard);
  void Cancel(int shard);
  std::chrono::milliseconds Ask(int shard);
  /// How long the next IDENTIFY must wait for the day's budget (IdentifyBudget::WaitBefore).
  std::chrono::milliseconds BudgetWait();
  /// Counts one IDENTIFY sent.
  void Spend();

  int total() const;
  std::optional<int> remaining() const;
  int identifies() const;  // IDENTIFYs sent through this scheduler

 private:
  mutable std::mutex mu_;
  IdentifyQueue queue_;
  IdentifyBudget budget_;
  int identifies_ = 0;
};

/// session_start_limit of a GET /gateway/bot answer; nullopt when it is absent or malformed.
std::optional<SessionStartLimit> ParseSessionStartLimit(const Json& gateway_bot);

}  // namespace discord
