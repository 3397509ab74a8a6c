#pragma once

// Where an event thread sends its next statement: which of its connections, and whether to wake
// another server process for it. No I/O and no clock: the loop passes in what it measured.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace db::internal {

/// Statements a connection carries at once before the loop prefers another one.
constexpr std::size_t kPackDepth = 16;
/// Statements over which the loop averages the server's time for reads and for writes. A short
/// window followed the moment: in a flood of quick statements the writes' mean, taken over 16,
/// swung between 10 us and 3 ms and often looked like a wait for the disk.
constexpr double kMeanWindow = 512;
/// Reads and writes quicker than this (on average) are cheap for the server next to waking one
/// of its processes; the loop then keeps to its awake limit (PoolOptions::awake_limit).
constexpr double kQuickSeconds = 0.001;

/// Whether a statement may write: anything but a SELECT. With durable commits a write waits for
/// the disk, and whatever the server has behind it on the same connection waits as long.
bool MayWrite(std::string_view sql);

/// What the server took for a statement: from when it was sent, or from the outcome before it
/// on its connection (`previous`) when that came later, to its own outcome (`now`).
inline double ServerSeconds(std::chrono::steady_clock::time_point sent,
                            std::chrono::steady_clock::time_point previous,
                            std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double>(now - std::max(sent, previous)).count();
}

/// What placing a statement knows of one connection.
struct Load {
  std::size_t inflight = 0;  // statements sent and not answered yet
  std::size_t round = 0;     // statements placed in this turn, not sent yet
  std::size_t writes = 0;    // of both, those that may write
};

/// Best first; among equals, the connection with fewer statements.
enum class Rank {
  kThisTurn = 0,     // awake, with statements of this turn already
  kInFlight = 1,     // awake, with statements in flight
  kIdle = 2,         // its server process sleeps
  kFull = 3,         // kPackDepth statements, or one that may write while writes wait for disk
  kIdleAtLimit = 4,  // idle while the awake limit holds (see AtAwakeLimit)
};

/// One event thread's placement state. Every statement of a turn (those waiting for a connection
/// first) joins a connection whose server process is awake: one that has statements of this
/// turn already, or else one with statements in flight, as long as it carries fewer than
/// kPackDepth and, while writes take clearly longer than reads, none that may write: a
/// statement behind a durable commit waits for the disk. Only then an idle connection, and when
/// none is left the one with the fewest statements. Sending to a sleeping server process costs a
/// wake-up on both sides, most of a statement's cost over loopback: spreading a moderate load
/// thinly over every connection made each statement pay one.
class Placement {
 public:
  explicit Placement(std::size_t awake_limit)
      : awake_limit_(std::max<std::size_t>(1, awake_limit)) {}

  /// Connections with statements in flight or placed, as counted at the start of a turn; one
  /// more each time a statement goes to an idle one.
  void SetAwake(std::size_t n) { awake_ = n; }
  void AddAwake() { ++awake_; }

  /// One statement's outcome arrived after `seconds` of the server's time (ServerSeconds).
  /// Writes count as waiting for the disk while they take clearly longer than reads (durable
  /// commits); with asynchronous commits they take as long.
  void Observe(bool write, double seconds) {
    double& mean = write ? write_seconds_ : read_seconds_;
    mean += (seconds - mean) / kMeanWindow;
    writes_wait_ = write_seconds_ > 2 * read_seconds_ + 0.0002;
  }

  bool writes_wait() const { return writes_wait_; }

  /// Whether statements stay on the connections already awake, queued deeper, rather than wake
  /// another server process: once awake_limit are awake, while reads and writes are quick and
  /// writes do not wait for the disk. Over loopback with asynchronous commits, a flood spread
  /// over every connection kept all 64 server processes waking and sleeping; they spent as long
  /// waiting for a CPU as running, on a machine a third idle, and each message cost the server
  /// twice the CPU it cost on eight connections. Durable commits need the connections: each
  /// carries one commit at a time, and commits that wait together share a flush. Slow
  /// statements keep the server's processes busy anyway, and more of them at once get more done.
  bool AtAwakeLimit() const {
    return awake_ >= awake_limit_ && !writes_wait_ && read_seconds_ < kQuickSeconds &&
           write_seconds_ < kQuickSeconds;
  }

  Rank RankOf(const Load& c) const {
    const std::size_t load = c.inflight + c.round;
    if (load >= kPackDepth || (writes_wait_ && c.writes > 0)) return Rank::kFull;
    if (c.round > 0) return Rank::kThisTurn;
    if (load > 0) return Rank::kInFlight;
    return AtAwakeLimit() ? Rank::kIdleAtLimit : Rank::kIdle;
  }

  /// Whether a connection ranked `rank` with `load` statements is a better place than the best
  /// one so far.
  static bool Better(Rank rank, std::size_t load, Rank best_rank, std::size_t best_load) {
    return rank < best_rank || (rank == best_rank && load < best_load);
  }

 private:
  std::size_t awake_limit_;
  std::size_t awake_ = 0;
  // Mean seconds the server took for a read and for a write; until measured, writes are taken
  // to wait for the disk.
  double read_seconds_ = 0;
  double write_seconds_ = 0.001;
  bool writes_wait_ = true;
};

/// Connections to ask for when `have` are open or opening and at most `max` may be: as many
/// again as there are, so that a flood finds its set within a few rounds.
std::size_t ConnectionsToAsk(std::size_t have, std::size_t max);

}  // namespace db::internal
