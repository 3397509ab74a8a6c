#pragma once

// A connection of the pool: one pipeline that several blocking callers (the statements of lease
// scopes) may have statements in flight on at once, or that an event thread has to itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/thread_annotations.hpp"
#include "db/db.hpp"
#include "db/libpq.hpp"
#include "db/pipeline.hpp"

namespace db::internal {

using Clock = std::chrono::steady_clock;

/// The error of a connection given up for its silence (see Conn).
std::string SilenceError(Clock::duration deadline);

/// What became of one statement on a connection.
struct Outcome {
  std::vector<Row> rows;
  std::optional<std::string> error;
  std::string sqlstate;   // the server's code for `error`, when the server gave one
  bool lost = false;      // the connection is gone (ErrorKind::kUnavailable)
  bool not_sent = false;  // it was gone before this statement was sent
};

/// Every open connection of a pool, so that the pool can tell which ones have waited past its
/// deadline for the server (PoolStats::stuck) whoever holds them. Thread-safe.
class ConnRegistry {
 public:
  void Add(const Pipeline* p);
  void Remove(const Pipeline* p);
  /// Connections whose oldest statement in flight has waited `deadline` or longer.
  std::size_t Overdue(Clock::time_point now, Clock::duration deadline) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<const Pipeline*> pipes_;
};

/// Thread-safe for Run and Lost. Each caller of Run sends its own statement, and whichever finds
/// nobody reading the connection reads for all, handing every outcome to its thread, until its
/// own statement is done; then the oldest statement still waiting takes over the reading.
class Conn {
 public:
  /// `deadline`: how long a statement may wait for the server before the connection is given
  /// up as dead and its statements fail as lost (none: as long as it takes).
  Conn(PGconnPtr pg, Clock::time_point created, std::shared_ptr<ConnRegistry> registry,
       std::optional<Clock::duration> deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Clock::time_point created() const { return created_; }
  /// Statements of this connection's users between their start and their outcome: a hint for
  /// placing the next one, read without the lock.
  std::size_t Busy() const { return busy_.load(std::memory_order_relaxed); }
  /// Whether the connection is gone; once true it stays true.
  bool Lost() EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return pipe_.lost();
  }

  /// For an event thread that has the connection to itself (no Run meanwhile, and whoever takes
  /// the connection next takes it through the pool's lock): the pipeline, used without the lock.
  /// The statements prepared on it stay prepared for Run.
  Pipeline& pipeline() NO_THREAD_SAFETY_ANALYSIS { return pipe_; }

  /// Sends one statement (preparing it first on this connection's first use of it) and waits for
  /// its outcome.
  Outcome Run(const Statement& stmt, const ParamList& params, bool want_rows) EXCLUDES(mu_);

 private:
  struct Request;

  Outcome RunCounted(const Statement& stmt, const ParamList& params, bool want_rows) EXCLUDES(mu_);
  void Read(Request& mine) REQUIRES(mu_);
  int PollTimeout() const REQUIRES(mu_);
  void Finish(std::vector<Pending*>& finished) REQUIRES(mu_);

  mutable common::Mutex mu_;
  Pipeline pipe_ GUARDED_BY(mu_);  // its statements are Requests
  bool reading_ GUARDED_BY(mu_) = false;
  const Clock::time_point created_;
  const std::shared_ptr<ConnRegistry> registry_;
  const std::optional<Clock::duration> deadline_;
  std::atomic<std::size_t> busy_{0};
};

}  // namespace db::internal
