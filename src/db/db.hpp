#pragma once

// The process-wide PostgreSQL pool. Statements are named constants, prepared once per
// connection, run in autocommit mode with values bound by position. No libpq type appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"

namespace config {
struct Config;
}

namespace db {

using common::Context;
using common::Error;
using common::Result;
using common::Status;

/// A statement: a name unique in the process and its SQL text with $1, $2, ... placeholders.
/// Both must outlive the pool (string literals in a namespace-scope constant).
struct Statement {
  std::string_view name;
  std::string_view sql;
};

/// A bound parameter: NULL, a 64-bit integer, a boolean or a text.
using Value = std::variant<std::monostate, std::int64_t, bool, std::string>;

/// One result row. Columns are read by position; a read fails on a NULL (except the nullable
/// reads) and on text that does not convert, with the client's own wording.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> fields) : fields_(std::move(fields)) {}

  std::size_t size() const { return fields_.size(); }
  bool IsNull(std::size_t column) const;
  Result<std::int64_t> Int64(std::size_t column) const;
  Result<bool> Bool(std::size_t column) const;
  Result<std::string> Text(std::size_t column) const;
  Result<std::optional<std::int64_t>> NullableInt64(std::size_t column) const;
  Result<std::optional<std::string>> NullableText(std::size_t column) const;

 private:
  std::vector<std::optional<std::string>> fields_;
};

struct PoolOptions {
  std::size_t max_open = 100;
  std::size_t max_idle = 10;
  std::chrono::steady_clock::duration max_lifetime = std::chrono::hours(1);
  /// An idle connection unused for longer is closed when the pool next looks at its idle ones;
  /// 0: kept however long it waits.
  std::chrono::steady_clock::duration max_idle_time = std::chrono::steady_clock::duration::zero();
  /// At most this many connections carry the statements of LeaseScopes; the scopes share them,
  /// their statements queued one after another on each connection. A scope starts on a shared
  /// connection that carries no other scope, or on a new one while fewer than this many are
  /// shared; after that on the one with the fewest statements in flight. While any scope runs,
  /// the shared connections stay with the scopes, so that a flood keeps one set of connections
  /// through the gaps of its intake; once none has run for shared_linger they go back to the pool
  /// and its idle limit. More connections let more commits wait for the disk together (one
  /// commit at a time per connection); fewer let more statements share a round trip.
  /// 0: scopes change nothing, every statement takes a connection of its own.
  std::size_t max_shared = 64;
  /// How long the shared connections stay with the scopes after the last one ended, so that a
  /// pause in a flood's intake does not make the pool close and reopen them. 0: they go back to
  /// the pool at once.
  std::chrono::steady_clock::duration shared_linger = std::chrono::seconds(1);
  /// Threads that run the statements of Submit (at most max_shared). They keep connections of
  /// their own, at most max_shared between them (one when it is 0), and give them back to the
  /// pool once none of them has had a statement for submit_linger.
  std::size_t event_threads = 2;
  /// Connections the event threads keep awake at once, between them, while the server is quick
  /// (reads and writes each under a millisecond on average, writes not waiting for the disk):
  /// past that, statements queue on those already awake rather than wake another server
  /// process, which costs the server more than the statements do. While writes wait for the
  /// disk, or statements are slow, every connection up to max_shared is used. 0: no limit.
  std::size_t awake_limit = 8;
  /// Long enough for the pauses in a flood's intake (a burst being read, a gap between bursts),
  /// so that the flood keeps its connections through them.
  std::chrono::steady_clock::duration submit_linger = std::chrono::seconds(5);
};

struct PoolStats {
  std::size_t open = 0;            // connections open (idle + in use)
  std::size_t idle = 0;            // connections waiting in the pool
  std::size_t in_use = 0;          // connections leased out
  std::uint64_t opened_total = 0;  // connections ever opened
  std::uint64_t waits = 0;         // checkouts that had to wait for a free slot
  std::uint64_t handoffs = 0;      // connections given back straight to a waiting checkout
  std::size_t shared = 0;          // connections that lease scopes share now
  std::size_t submitted = 0;       // connections the statements of Submit run on now
  std::size_t awake = 0;           // of those, connections with statements in flight
  /// Connections whose oldest statement has waited for the server past the pool's deadline (a
  /// little above the statement timeout) and that have not been given up yet.
  std::size_t stuck = 0;
};

/// What Submit hands its statement's outcome to: every row, or the error.
using Completion = std::function<void(Result<std::vector<Row>>)>;

/// A bounded pool of connections. Thread-safe. A closed pool answers every call with an error;
/// connections still leased out when it closes are closed when they come back. A connection
/// given back goes to the longest-waiting checkout first, then to the idle list while it has room.
///
/// A statement outside a LeaseScope has a connection to itself for its run. The statements of
/// scopes share up to max_shared connections: each statement is sent as soon as its task issues
/// it, behind those of other tasks still in flight on the same connection, and each is a
/// transaction of its own, so that one statement's failure touches no other statement.
///
/// Errors carry the client's own text with the connection string's password replaced by
/// "<redacted>". A refused, timed-out or lost connection is ErrorKind::kUnavailable; a statement
/// whose context's deadline passed while it waited for a connection is kDeadlineExceeded;
/// everything else, a closed pool included, is kOther. An error the server answered with carries
/// its SQLSTATE (Error::sqlstate). A statement sent behind a prepare of the same statement that
/// failed is sent again rather than failed. A connection whose statement has had no answer for
/// a little longer than the statement timeout (its timeout plus half of it, 1 s at the least) is
/// given up as dead: its statements fail as lost.
///
/// When no connection can be opened once one has been, the log gets one line with the reason,
/// at most once a minute.
class Pool {
 public:
  /// Makes a pool on a connection string (keyword/value or postgres:// URI). Connects nowhere.
  /// Each connection gets a connect timeout of 2 s and a statement timeout of 2 s unless the
  /// string or the client's environment (PGCONNECT_TIMEOUT, PGOPTIONS) sets its own, and TCP
  /// keepalives (probes after 15 s idle, every 5 s, 3 unanswered ones end it) unless the string
  /// sets any keepalives_* of its own; nothing is added when the string names a service.
  static Result<std::shared_ptr<Pool>> Create(std::string conninfo, PoolOptions options = {});
  ~Pool();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// Opens (or reuses) a connection and checks that the server answers.
  Status Ping(const Context& ctx);

  /// Runs a statement expected to give at most one row: nullopt when it gives none.
  Result<std::optional<Row>> QueryRow(const Context& ctx, const Statement& stmt,
                                      std::vector<Value> params);
  /// Runs a statement and returns all its rows (an empty list when none).
  Result<std::vector<Row>> Query(const Context& ctx, const Statement& stmt,
                                 std::vector<Value> params);
  /// Runs a statement whose rows, if any, are not needed.
  Status Exec(const Context& ctx, const Statement& stmt, std::vector<Value> params);

  /// Runs a statement without waiting for it: `done` gets its rows, or its error, exactly once,
  /// on one of the pool's event threads (or at once, on the calling thread, when the pool is
  /// closed). The event threads never block on the server: each sends what was submitted to one
  /// of its connections whose server process is awake already, never behind a write that waits
  /// for the disk, every statement a transaction of its own, and hands out
  /// every outcome that has arrived at each wake-up, so that a flood of statements needs no
  /// thread per statement in flight. `done` must not block; a statement it submits stays on its
  /// thread. Statements submitted in order by one thread may run in any order.
  void Submit(const Statement& stmt, std::vector<Value> params, Completion done);

  /// Submit for a statement expected to give at most one row: nullopt when it gives none.
  void SubmitRow(const Statement& stmt, std::vector<Value> params,
                 std::function<void(Result<std::optional<Row>>)> done);

  /// Closes idle connections and refuses further work. Idempotent.
  void Close();

  PoolStats Stats() const;

  class Impl;

 private:
  explicit Pool(std::shared_ptr<Impl> impl);
  // Shared with the leases and scopes that hold its connections, which therefore cannot outlive
  // the state they give their connections back to.
  std::shared_ptr<Impl> impl_;
};

/// Runs the statements of one task on one connection. While a scope is open on a thread, every
/// statement of that thread on the first pool it uses goes to the same connection, which the
/// scope takes at its first statement and gives back when it ends; statements on another pool
/// run as outside a scope. A scope opened inside another changes nothing.
///
/// The connection is shared with other scopes (PoolOptions::max_shared), so taking it never waits
/// for another scope to end. A connection that is lost inside a scope fails the statements in
/// flight on it (ErrorKind::kUnavailable); the scope's next statement goes to a fresh one.
class LeaseScope {
 public:
  LeaseScope();
  ~LeaseScope();
  LeaseScope(const LeaseScope&) = delete;
  LeaseScope& operator=(const LeaseScope&) = delete;

 private:
  bool outermost_;
};

/// While it lasts, a statement Submit gets on this thread from outside the pool's event threads
/// goes to the event thread that `key` picks (one key, one thread), instead of the next one in
/// turn. For work whose statements queue behind each other by key, such as the awards of the
/// members of one lock stripe: a queued one is handed the lock on the thread that ran the one
/// before, and with a key they all start there, rather than gathering on whichever thread falls
/// behind (the one whose awards hold their stripes longest collects more waiters, which makes it
/// slower still). A scope opened inside another replaces its key until it ends.
class SubmitAffinity {
 public:
  explicit SubmitAffinity(std::uint64_t key);
  ~SubmitAffinity();
  SubmitAffinity(const SubmitAffinity&) = delete;
  SubmitAffinity& operator=(const SubmitAffinity&) = delete;

 private:
  std::optional<std::uint64_t> outer_;
};

/// Opens the pool on cfg.DBHost with the process limits (100 open, 10 idle, 1 hour) and pings it.
Result<std::shared_ptr<Pool>> NewDB(const config::Config& cfg);

}  // namespace db
