#pragma once

// One server connection in pipeline mode: the statements sent on it, in order, and the
// statements prepared on it. The shared connection (blocking callers, under its lock) and the
// event threads (each on connections of its own) both send and read through it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/db.hpp"
#include "db/libpq.hpp"

namespace db::internal {

using Clock = std::chrono::steady_clock;

/// Whose results a statement's next ones are: its prepare's (on the connection's first use of
/// the statement), its own, then its sync's.
enum class Stage { kPrepare, kQuery, kSync };

/// One statement on its way through a pipeline, and what became of it. Its owner keeps it alive
/// from Send until the pipeline hands it back (see Pipeline), and reads it only then.
struct Pending {
  std::string_view name;  // the statement's, which outlives the pool
  bool want_rows = true;
  Stage stage = Stage::kQuery;
  bool behind_prepare = false;  // sent while its statement's prepare was still on its way
  bool lost = false;            // the connection went before its outcome arrived
  // Sent behind a prepare that failed: it never ran, and goes again as it is (see Pipeline).
  bool resend = false;
  std::vector<Row> rows;
  std::optional<std::string> error;
  std::string sqlstate;  // the server's code for `error`, when the server gave one
};

/// Not thread-safe: its user serialises every call. It holds the statements in flight by
/// pointer and hands each back exactly once, into a `finished` list: when its sync arrives
/// (TakeResults), when the connection is lost (Lose), or unfinished (Drain).
///
/// Every statement is followed by a sync, which makes it a transaction of its own and confines
/// an error to it: the server skips only up to the next sync after a failure. A statement that
/// is new to the connection is prepared in front of it; one sent behind a prepare still on its
/// way that then failed never ran (no such prepared statement existed for it): it is handed back
/// marked `resend`, for its owner to send again, which prepares it anew. The prepare's own
/// statement fails with the prepare's reason (a cancel for the statement timeout, while a lock
/// holds the table, among them).
class Pipeline {
 public:
  explicit Pipeline(PGconnPtr pg) : pg_(std::move(pg)) {}

  PGconn* handle() const { return pg_.get(); }
  std::size_t size() const { return inflight_.size(); }
  bool empty() const { return inflight_.empty(); }
  /// The oldest statement in flight (not empty()).
  Pending* front() const { return inflight_.front(); }
  /// Whether the connection is gone; once true it stays true.
  bool lost() const { return lost_; }
  /// Why it went (lost()).
  const std::string& lost_message() const { return lost_message_; }
  /// Whether the oldest statement in flight has waited `deadline` or longer for the server: from
  /// its send, or from the outcome before it when that came later. The server cancels a
  /// statement at its statement timeout, so a wait well past it means the connection is dead.
  bool Overdue(Clock::time_point now, Clock::duration deadline) const {
    return !inflight_.empty() && now - waiting_since_ >= deadline;
  }
  /// When the oldest statement in flight started waiting (see Overdue); not empty().
  Clock::time_point waiting_since() const { return waiting_since_; }
  /// The same from any thread, as a count of the clock's ticks; 0 while nothing is in flight.
  std::int64_t waiting_since_ticks() const {
    return waiting_ticks_.load(std::memory_order_relaxed);
  }

  /// Queues `p` with its parameters' texts, preparing its statement first where needed, and
  /// holds it in flight. `flush_prepare` has the server answer such a prepare at once rather
  /// than at the sync. False when the client refused it: the connection is unusable then, and
  /// the caller loses it (`p` included).
  bool Send(Pending& p, std::string_view sql, const ParamList& params, bool flush_prepare);
  /// Writes what the socket takes: 1 when more is left to write, 0 when all went, -1 when the
  /// connection is lost (everything in flight finished with the loss).
  int Flush(std::vector<Pending*>& finished);
  /// Reads what the socket holds; on a failure, takes what arrived before it (the server's own
  /// reason, typically) and loses the connection. False when it is lost.
  bool Consume(std::vector<Pending*>& finished);
  /// Hands over every statement whose outcome has arrived in full, and loses the connection when
  /// the client found it broken.
  void TakeResults(std::vector<Pending*>& finished);
  /// The connection is gone: every statement in flight fails (ErrorKind::kUnavailable), with its
  /// own error when the server gave one, else with the first loss's text.
  void Lose(std::string message, std::vector<Pending*>& finished);
  /// Hands back every statement in flight as it is.
  void Drain(std::vector<Pending*>& out);

 private:
  // A statement prepared, or being prepared, on this connection: its name as a C string.
  struct Prepared {
    std::string name;
    bool ready = false;
  };

  bool EndCommand(Pending& front);
  void EndPrepare(const Pending& p);
  void EndStatement(Pending& p);
  // The statement at the front starts waiting now, or none is in flight any more.
  void Waiting(Clock::time_point since);
  void Idle() { waiting_ticks_.store(0, std::memory_order_relaxed); }

  PGconnPtr pg_;
  std::deque<Pending*> inflight_;  // in the order sent, which is the order of their outcomes
  // By name (pointing at static Statement text).
  std::unordered_map<std::string_view, Prepared> prepared_;
  // The statements whose last prepare failed and that were not prepared since.
  std::unordered_set<std::string_view> prepare_failed_;
  bool lost_ = false;
  std::string lost_message_;
  Clock::time_point waiting_since_;
  std::atomic<std::int64_t> waiting_ticks_{0};
};

}  // namespace db::internal
