#pragma once

// The Gateway's decisions, kept apart from its I/O so that every case can be tested offline: what
// each close code means and asks for, what a finished connection leads to, how long to wait
// before the next one, how many session starts are left, and how often a repeated complaint may
// be logged. No clock is read here: callers pass the time. Not thread-safe; the Gateway thread
// owns each object.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace discord {

/// What a close code from the server asks of the client.
enum class CloseAction { kResume, kIdentify, kFatal };

struct CloseCode {
  int code = 0;
  CloseAction action = CloseAction::kResume;
  std::string_view meaning;
};

/// Every close code Discord documents, with what it asks for, in ascending order.
std::span<const CloseCode> CloseCodes();
/// The table's entry for `code`; a code not in it (1006, 4200, ...) asks for a resume, since a
/// RESUME attempt is safe: a dead session answers op 9 false.
CloseCode LookupCloseCode(int code);
CloseAction ActionForCloseCode(int code);

/// How far a connection got. Each step runs only after the one before it succeeded.
enum class Phase {
  kCheckURL,            // parsing the URL and checking its scheme
  kResolve,             // DNS
  kConnect,             // TCP
  kTlsHandshake,        // wss:// only
  kWebsocketHandshake,  // the HTTP upgrade
  kAwaitHello,          // open; HELLO not received yet
  kAuthenticate,        // IDENTIFY or RESUME sent; READY or RESUMED not received yet
  kLive,                // READY or RESUMED received: the session is usable
};

/// The step's name as it appears in "connection failed (<name>: ...)".
std::string_view PhaseName(Phase phase);

/// What the Gateway does after a connection ended.
enum class Next {
  kResume,    // reconnect and resume when a session exists (identify otherwise)
  kIdentify,  // the session is gone: drop it and identify afresh after a pause
  kFatal,     // never reconnect: nothing will work until a person acts
  kStop,      // the owner asked to stop
};

/// A reason this side chose to end a connection (op 7, op 9, a missed heartbeat ACK, no HELLO).
struct Decision {
  Next next = Next::kResume;
  std::string reason;
  bool at_once = false;  // Discord asked for it (op 7): reconnect without a back-off
};

/// The facts about one finished connection that decide what comes next.
struct ConnectionEnd {
  Phase phase = Phase::kCheckURL;  // the step that was running when it ended
  std::string error;               // that step's error text, when no close frame came
  std::optional<int> close_code;   // the server's close frame
  std::string close_reason;        // the frame's reason text, secrets already removed
  std::optional<Decision> decided;
  bool resuming = false;  // it was meant to resume a session (the URL was the resume URL)
  bool stopping = false;
};

struct Outcome {
  Next next = Next::kResume;
  std::string reason;             // for the log line and for Open's error
  std::optional<int> close_code;  // the fatal close code, when one made it fatal
  /// Reconnect within a moment and leave the back-off as it is: Discord asked for it (op 7), or
  /// a connection that carried a live session was lost, and resuming it is cheap.
  bool at_once = false;
};

/// The outcome of a connection: stopping wins; a bad URL is fatal for the discovery URL and costs
/// only the session for the resume URL; a fatal close code is fatal even after this side decided
/// to reconnect (reconnecting cannot help); otherwise this side's decision, then the close
/// code's action; a failed step or a lost connection resumes. A resume follows at once after op 7
/// and after the loss of a live session, unless the server's close code blames the client
/// (4001, 4002, 4008: coming back at once would only repeat it).
Outcome DecideOutcome(const ConnectionEnd& end);

/// The heartbeat interval to use for HELLO's figure: Discord's usual 41250 ms when it is missing
/// or not positive, else clamped to [100 ms, 1 h] so that no figure overflows a timer.
std::chrono::milliseconds ClampHeartbeatInterval(std::optional<std::int64_t> from_hello);

/// Exponential back-off with jitter between connection attempts. It resets only after a
/// connection that stayed healthy (see Gateway), so a server that fails each session soon after
/// it starts cannot make the client reconnect or identify faster than the back-off allows.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap);

  /// Records the end of a connection and returns the wait before the next attempt. `draw` is a
  /// uniform random number in [0, 1). After a healthy connection: up to 500 ms; after the n-th
  /// failure in a row: between half and all of min(base * 2^(n-1), cap).
  std::chrono::milliseconds Next(bool healthy, double draw);
  /// The wait before a reconnect that does not count as a failure (Outcome::at_once): up to
  /// 500 ms, the failures in a row left as they are (reset after a healthy connection).
  std::chrono::milliseconds AtOnce(bool healthy, double draw);

  int failures() const { return failures_; }

 private:
  std::chrono::milliseconds base_;
  std::chrono::milliseconds cap_;
  int failures_ = 0;
};

/// Discord's session_start_limit from GET /gateway/bot.
struct SessionStartLimit {
  int total = 0;
  int remaining = 0;
  std::chrono::milliseconds reset_after{0};
  int max_concurrency = 1;
};

/// The day's IDENTIFY budget, counted down locally from the figure read at discovery. Counting
/// locally needs no request on the Gateway thread, and errs on the safe side: every IDENTIFY
/// sent is counted, even one Discord refused without spending a start.
class IdentifyBudget {
 public:
  using Clock = std::chrono::steady_clock;

  /// Without a known limit the budget never holds an IDENTIFY back.
  IdentifyBudget() = default;
  IdentifyBudget(const SessionStartLimit& limit, Clock::time_point now);

  /// How long the next IDENTIFY must wait for the budget: zero when one is left, else the time
  /// until the reset, after which the whole day's total is available again.
  std::chrono::milliseconds WaitBefore(Clock::time_point now);
  /// Counts one IDENTIFY sent.
  void Spend(Clock::time_point now);

  /// Starts left; nullopt when the limit is unknown.
  std::optional<int> remaining() const;
  int total() const { return total_; }

 private:
  void Roll(Clock::time_point now);

  bool known_ = false;
  int total_ = 0;
  int remaining_ = 0;
  Clock::time_point reset_at_{};
};

/// The shard count to go to after Discord closed a shard with 4011 (sharding required): its
/// recommendation when that is above `current`; when it is not (a stale figure), twice the
/// recommendation. nullopt when even that is not above `current`: more shards than Discord
/// could want would not help, and each reshard spends a session start per shard.
std::optional<int> ReshardTarget(int current, int recommended);

/// How often, and at what cost, the session reshards by itself after 4011: at most `per_hour`
/// times in any hour, and only when the session starts left after the reshard's IDENTIFYs keep
/// a reserve (a tenth of the day's total, and at least one per shard started) for resumes that
/// fail and must identify afresh.
class ReshardGovernor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReshardGovernor(int per_hour) : per_hour_(per_hour) {}

  /// Empty when a reshard that identifies `needed` shards may start now; otherwise why not.
  /// `limit` is Discord's figure as just read; nullopt (unknown) keeps no reserve.
  std::string Refusal(int needed, const std::optional<SessionStartLimit>& limit,
                      Clock::time_point now);
  /// Counts one reshard started.
  void Count(Clock::time_point now);

 private:
  void Forget(Clock::time_point now);

  int per_hour_;
  std::deque<Clock::time_point> recent_;
};

/// The shard that carries a guild's events: (guild_id >> 22) % count. Zero when count < 2.
int ShardOf(std::uint64_t guild_id, int count);

/// The order and pace of IDENTIFYs across the shards of one bot: shards fall into
/// max_concurrency buckets (shard_id % max_concurrency); each bucket lets one IDENTIFY through
/// per window, to the shard that asked first (at start-up the shards ask in shard order, so they
/// identify in that order). A RESUME never asks.
class IdentifyQueue {
 public:
  using Clock = std::chrono::steady_clock;

  IdentifyQueue(int max_concurrency, std::chrono::milliseconds window);

  /// Takes a place at the back of the shard's bucket, unless it holds one already.
  void Enqueue(int shard);
  /// Gives up the shard's place (its connection ended before it could identify).
  void Cancel(int shard);
  /// Zero: identify now (the place and the bucket's slot are taken). Otherwise how long to wait
  /// before asking again; a shard that held no place takes one first.
  std::chrono::milliseconds Ask(int shard, Clock::time_point now);

  int max_concurrency() const { return static_cast<int>(buckets_.size()); }
  std::chrono::milliseconds window() const { return window_; }

 private:
  struct Bucket {
    std::deque<int> waiting;
    std::optional<Clock::time_point> last;  // the last IDENTIFY let through
  };
  Bucket& BucketOf(int shard);

  std::chrono::milliseconds window_;
  std::vector<Bucket> buckets_;
};

/// Lets a repeated log line through at most once per interval and counts the ones held back.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(std::chrono::milliseconds interval) : interval_(interval) {}

  /// nullopt: hold this line back. Otherwise write it, noting the returned number of lines held
  /// back since the last one written.
  std::optional<std::int64_t> Admit(Clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_;
  std::int64_t held_ = 0;
};

}  // namespace discord
