/*
 * Puts one mutex around the identify queue, the start budget and a counter, so that shards on
 * different threads can share them. Each call takes the lock, reads the clock where a time is
 * needed and forwards to the queue or the budget, which do no locking themselves. The parser at
 * the end produces the limit that the constructor takes.
 */
#include "discord/identify_scheduler.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace discord {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
int ClampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

// Without a limit the queue gets a single bucket and the budget stays default-built, which holds
// nothing back.
IdentifyScheduler::IdentifyScheduler(std::optional<SessionStartLimit> limit,
                                     std::chrono::milliseconds window)
    : queue_(limit ? limit->max_concurrency : 1, window) {
  // reset_after counts from when the figure was read, just before this.
  if (limit) budget_ = IdentifyBudget(*limit, Clock::now());
}

void IdentifyScheduler::Enqueue(int shard) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.Enqueue(shard);
}
void IdentifyScheduler::Cancel(int shard) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.Cancel(shard);
}
milliseconds IdentifyScheduler::Ask(int shard) {
  std::lock_guard<std::mutex> lock(mu_);
  // Reading the clock under the lock keeps the times the queue sees in order across threads.
  return queue_.Ask(shard, Clock::now());
}
milliseconds IdentifyScheduler::BudgetWait() {
  std::lock_guard<std::mutex> lock(mu_);
  return budget_.WaitBefore(Clock::now());
}
void IdentifyScheduler::Spend() {
  std::lock_guard<std::mutex> lock(mu_);
  budget_.Spend(Clock::now());
  // Raised under the same lock as the budget, so no reader sees one changed without the other.
  ++identifies_;
}
int IdentifyScheduler::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return budget_.total();
}
std::optional<int> IdentifyScheduler::remaining() const {
  std::lock_guard<std::mutex> lock(mu_);
  return budget_.remaining();
}
int IdentifyScheduler::identifies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identifies_;
}

std::optional<SessionStartLimit> ParseSessionStartLimit(const Json& gateway_bot) {
  if (!gateway_bot.is_object()) return std::nullopt;
  auto it = gateway_bot.find("session_start_limit");
  if (it == gateway_bot.end() || !it->is_object()) return std::nullopt;
  auto total = IntField(*it, "total");
  auto remaining = IntField(*it, "remaining");
  auto reset_after = IntField(*it, "reset_after");
  // These three are required; max_concurrency may be absent and then counts as 1.
  if (!total || !remaining || !reset_after) return std::nullopt;
  SessionStartLimit l;
  l.total = ClampToInt(*total);
  l.remaining = ClampToInt(*remaining);
  l.reset_after = milliseconds(std::max<std::int64_t>(0, *reset_after));
  // At least 1, since shards are assigned to buckets modulo this number.
  l.max_concurrency = std::max(1, ClampToInt(IntField(*it, "max_concurrency").value_or(1)));
  return l;
}

}  // namespace discord
