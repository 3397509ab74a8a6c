#include "discord/gateway_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace discord {

namespace {

using std::chrono::milliseconds;

// Keep the rows in ascending order, since LookupCloseCode searches by halves. The size must match
// the row count: a spare element would have code 0 at the end and break the order.
constexpr std::array<CloseCode, 16> kCloseCodes = {{
    {1000, CloseAction::kResume, "normal closure"},
    {1001, CloseAction::kResume, "going away"},
    {4000, CloseAction::kResume, "unknown error"},
    {4001, CloseAction::kResume, "unknown opcode"},
    {4002, CloseAction::kResume, "decode error"},
    {4003, CloseAction::kIdentify, "not authenticated"},
    {4004, CloseAction::kFatal, "authentication failed"},
    {4005, CloseAction::kIdentify, "already authenticated"},
    {4007, CloseAction::kIdentify, "invalid seq"},
    {4008, CloseAction::kResume, "rate limited"},
    {4009, CloseAction::kIdentify, "session timed out"},
    {4010, CloseAction::kFatal, "invalid shard"},
    {4011, CloseAction::kFatal, "sharding required"},
    {4012, CloseAction::kFatal, "invalid API version"},
    {4013, CloseAction::kFatal, "invalid intents"},
    {4014, CloseAction::kFatal, "disallowed intents"},
}};

constexpr milliseconds kDefaultHeartbeat{41250};
constexpr milliseconds kMinHeartbeat{100};
constexpr milliseconds kMaxHeartbeat{3600 * 1000};
constexpr milliseconds kAfterHealthy{500};
// Discord's session starts are counted per day; a reset_after beyond that is not believed.
constexpr milliseconds kDay{24LL * 3600 * 1000};
constexpr int kMaxFailures = 64;  // far beyond where the cap is reached; keeps the count bounded

}  // namespace

std::span<const CloseCode> CloseCodes() { return kCloseCodes; }

CloseCode LookupCloseCode(int code) {
  auto it = std::lower_bound(kCloseCodes.begin(), kCloseCodes.end(), code,
                             [](const CloseCode& c, int want) { return c.code < want; });
  // The search stops at the first code not below the wanted one: 1006 lands on 4000 and fails the
  // equality test, and 4200 runs off the end.
  if (it != kCloseCodes.end() && it->code == code) return *it;
  return CloseCode{code, CloseAction::kResume, "unknown close code"};
}

CloseAction ActionForCloseCode(int code) { return LookupCloseCode(code).action; }

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kCheckURL:
      return "url";
    case Phase::kResolve:
      return "resolve";
    case Phase::kConnect:
      return "connect";
    case Phase::kTlsHandshake:
      return "tls";
    case Phase::kWebsocketHandshake:
      return "websocket handshake";
    case Phase::kAwaitHello:
      return "hello";
    case Phase::kAuthenticate:
      return "authenticate";
    case Phase::kLive:
      return "live";
  }
  return "unknown";
}

namespace {

// Closes that say the client did something wrong; anything else that ends a live session (a
// drop, 1000/1001, 4000, a code Discord does not document) is the server's affair.
bool BlamesTheClient(int code) { return code == 4001 || code == 4002 || code == 4008; }

Outcome Resume(std::string reason, bool at_once) {
  return {Next::kResume, std::move(reason), std::nullopt, at_once};
}

}  // namespace

Outcome DecideOutcome(const ConnectionEnd& end) {
  if (end.stopping) return {Next::kStop, "stopped", std::nullopt};
  if (end.phase == Phase::kCheckURL) {
    // A bad resume URL only costs the session; a bad discovery URL can never work.
    return {end.resuming ? Next::kIdentify : Next::kFatal, end.error, std::nullopt};
  }
  if (end.close_code) {
    const CloseCode cc = LookupCloseCode(*end.close_code);
    if (cc.action == CloseAction::kFatal) {
      return {Next::kFatal,
              fmt::format("gateway closed with code {} ({}{}{})", cc.code, cc.meaning,
                          end.close_reason.empty() ? "" : ": ", end.close_reason),
              cc.code};
    }
  }
  const bool was_live = end.phase == Phase::kLive;
  if (end.decided) {
    const Decision& d = *end.decided;
    if (d.next != Next::kResume) return {d.next, d.reason, std::nullopt};
    return Resume(d.reason, d.at_once || was_live);
  }
  if (end.close_code) {
    const CloseAction action = ActionForCloseCode(*end.close_code);
    std::string reason = fmt::format("closed with code {}", *end.close_code);
    if (action == CloseAction::kIdentify) return {Next::kIdentify, reason, std::nullopt};
    return Resume(std::move(reason), was_live && !BlamesTheClient(*end.close_code));
  }
  if (end.phase < Phase::kAwaitHello) {
    return Resume(fmt::format("connection failed ({}: {})", PhaseName(end.phase), end.error),
                  false);
  }
  return Resume(fmt::format("connection lost ({})", end.error), was_live);
}

milliseconds ClampHeartbeatInterval(std::optional<std::int64_t> from_hello) {
  if (!from_hello || *from_hello <= 0) return kDefaultHeartbeat;
  if (*from_hello > kMaxHeartbeat.count()) return kMaxHeartbeat;
  // Zero and negative figures have already taken the default, so only small positive ones are
  // raised here: 20 becomes 100.
  return std::max(kMinHeartbeat, milliseconds(*from_hello));
}

// A base of zero would stay zero however often it doubled. cap_ reads base_, so base_ must be
// declared first.
Backoff::Backoff(milliseconds base, milliseconds cap)
    : base_(std::max(base, milliseconds(1))), cap_(std::max(cap, base_)) {}

milliseconds Backoff::Next(bool healthy, double draw) {
  draw = std::clamp(draw, 0.0, 1.0);
  if (healthy) {
    failures_ = 0;
    return milliseconds(static_cast<std::int64_t>(draw * kAfterHealthy.count()));
  }
  failures_ = std::min(failures_ + 1, kMaxFailures);
  milliseconds span = base_;
  // Stopping at the cap keeps the doubling from overflowing. With base 1000 and cap 60000, the
  // seventh failure reaches 64000, is cut to 60000, and a draw of 0.5 gives 45000 ms.
  for (int i = 1; i < failures_ && span < cap_; ++i) span *= 2;
  span = std::min(span, cap_);
  const milliseconds half = span / 2;
  return half + milliseconds(static_cast<std::int64_t>(draw * (span - half).count()));
}

milliseconds Backoff::AtOnce(bool healthy, double draw) {
  if (healthy) failures_ = 0;
  return milliseconds(
      static_cast<std::int64_t>(std::clamp(draw, 0.0, 1.0) * kAfterHealthy.count()));
}

IdentifyBudget::IdentifyBudget(const SessionStartLimit& limit, Clock::time_point now)
    : known_(true),
      total_(std::max(0, limit.total)),
      remaining_(std::clamp(limit.remaining, 0, std::max(0, limit.total))),
      reset_at_(now + std::clamp(limit.reset_after, milliseconds(0), kDay)) {}

void IdentifyBudget::Roll(Clock::time_point now) {
  if (!known_ || now < reset_at_) return;
  remaining_ = total_;
  // The next window begins where this one ended, not at the next IDENTIFY: an early guess
  // errs towards waiting.
  const auto behind = std::chrono::duration_cast<milliseconds>(now - reset_at_);
  // Moves the reset strictly past now, by whole days. If 50 hours have gone by since it, 50 / 24 +
  // 1 = 3 days are added, leaving 22 hours to go.
  reset_at_ += kDay * (behind / kDay + 1);
}

milliseconds IdentifyBudget::WaitBefore(Clock::time_point now) {
  Roll(now);
  if (!known_ || remaining_ > 0) return milliseconds(0);
  // Rounded up so that a caller who waits this long does not wake just before the reset.
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(reset_at_ - now));
}

void IdentifyBudget::Spend(Clock::time_point now) {
  // Rolling first charges an IDENTIFY sent after the reset to the new window.
  Roll(now);
  if (known_ && remaining_ > 0) --remaining_;
}

std::optional<int> IdentifyBudget::remaining() const {
  if (!known_) return std::nullopt;
  return remaining_;
}

std::optional<int> ReshardTarget(int current, int recommended) {
  constexpr int kMaxShards = 1 << 16;
  const int target = recommended > current ? recommended : std::min(recommended * 2, kMaxShards);
  if (target <= current) return std::nullopt;
  return target;
}

void ReshardGovernor::Forget(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= std::chrono::hours(1)) recent_.pop_front();
}

std::string ReshardGovernor::Refusal(int needed, const std::optional<SessionStartLimit>& limit,
                                     Clock::time_point now) {
  Forget(now);
  if (static_cast<int>(recent_.size()) >= per_hour_) {
    return fmt::format("resharded {} times within the hour already", recent_.size());
  }
  if (!limit) return "";
  const int reserve = std::max(limit->total / 10, needed);
  if (limit->remaining - needed < reserve) {
    return fmt::format(
        "{} session starts left (of {} a day): {} shards to identify would leave fewer than the "
        "{} kept for failed resumes",
        limit->remaining, limit->total, needed, reserve);
  }
  return "";
}

void ReshardGovernor::Count(Clock::time_point now) {
  Forget(now);
  recent_.push_back(now);
}

int ShardOf(std::uint64_t guild_id, int count) {
  // Also keeps a zero or negative count out of the modulo below.
  if (count < 2) return 0;
  return static_cast<int>((guild_id >> 22) % static_cast<std::uint64_t>(count));
}

// At least one bucket must exist, because BucketOf divides by their number; the upper bound limits
// the allocation.
IdentifyQueue::IdentifyQueue(int max_concurrency, milliseconds window)
    : window_(std::max(window, milliseconds(0))),
      buckets_(static_cast<std::size_t>(std::clamp(max_concurrency, 1, 1 << 16))) {}

IdentifyQueue::Bucket& IdentifyQueue::BucketOf(int shard) {
  // With 16 buckets, shards 0, 16 and 32 share bucket 0 and wait for one another.
  return buckets_[static_cast<std::size_t>(std::max(shard, 0)) % buckets_.size()];
}

void IdentifyQueue::Enqueue(int shard) {
  Bucket& b = BucketOf(shard);
  if (std::find(b.waiting.begin(), b.waiting.end(), shard) == b.waiting.end()) {
    b.waiting.push_back(shard);
  }
}

// A shard that stops asking must be cancelled: only the front place is let through, so it would
// block those behind it. The bucket's last pass stays, so a slot already used still counts.
void IdentifyQueue::Cancel(int shard) {
  Bucket& b = BucketOf(shard);
  b.waiting.erase(std::remove(b.waiting.begin(), b.waiting.end(), shard), b.waiting.end());
}

milliseconds IdentifyQueue::Ask(int shard, Clock::time_point now) {
  Enqueue(shard);
  Bucket& b = BucketOf(shard);
  const auto place = static_cast<std::int64_t>(
      std::find(b.waiting.begin(), b.waiting.end(), shard) - b.waiting.begin());
  // What is left of the bucket's window. With a 5000 ms window, a pass 2000 ms ago and one shard
  // ahead, the answer is 3000 + 5000 = 8000 ms.
  milliseconds slack{0};
  if (b.last && now < *b.last + window_) {
    slack = std::chrono::ceil<milliseconds>(*b.last + window_ - now);
  }
  if (place == 0 && slack.count() == 0) {
    // The place is used up here, so asking again after a zero joins the back of the queue.
    b.waiting.pop_front();
    b.last = now;
    return milliseconds(0);
  }
  // The shards ahead each take a window; a place that moves up sooner is found at the next ask.
  return std::max(milliseconds(1), slack + window_ * place);
}

std::optional<std::int64_t> LogLimiter::Admit(Clock::time_point now) {
  // Held lines leave last_ alone, so a steady stream still gets through. With an interval of 1000
  // ms, lines at 0, 300, 900 and 1000 are written, held, held, and written with a count of 2.
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_, 0);
}

}  // namespace discord
