#pragma once

// One server connection in pipeline mode: the statements sent on it, in order, and the
// statements prepared on it. The shared connection (blocking callers, under its lock) and the
// event threads (each on connections of its own) both send and read through it.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "db/libpq.hpp"

namespace db::internal {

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
  std::vector<Row> rows;
  std::optional<std::string> error;
};

/// Not thread-safe: its user serialises every call. It holds the statements in flight by
/// pointer and hands each back exactly once, into a `finished` list: when its sync arrives
/// (TakeResults), when the connection is lost (Lose), or unfinished (Drain).
///
/// Every statement is followed by a sync, which makes it a transaction of its own and confines
/// an error to it: the server skips only up to the next sync after a failure. A statement that
/// is new to the connection is prepared in front of it; one sent behind a prepare still on its
/// way that then failed gets that prepare's reason, not the server's word that no such prepared
/// statement exists, and the next use prepares it again.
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

  PGconnPtr pg_;
  std::deque<Pending*> inflight_;  // in the order sent, which is the order of their outcomes
  // By name (pointing at static Statement text).
  std::unordered_map<std::string_view, Prepared> prepared_;
  // The server's reason for the last failed prepare of each statement not prepared since.
  std::unordered_map<std::string_view, std::string> prepare_failed_;
  bool lost_ = false;
  std::string lost_message_;
};

}  // namespace db::internal
