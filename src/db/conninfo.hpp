#pragma once

// The connection string: checked, completed with the pool's default limits, and searched for the
// secrets that no error text may show.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace db::internal {

/// The pool's limits a connection string may set, as connection pools of other ecosystems
/// read them: pool_max_conns, pool_min_conns, pool_max_conn_lifetime, pool_max_conn_idle_time.
/// nullopt: not set.
struct PoolSettings {
  std::optional<std::size_t> max_conns = std::nullopt;
  std::optional<std::size_t> min_conns = std::nullopt;
  std::optional<std::chrono::steady_clock::duration> max_conn_lifetime = std::nullopt;
  std::optional<std::chrono::steady_clock::duration> max_conn_idle_time = std::nullopt;
};

/// Takes the pool's settings (keyword/value pairs, or URI query parameters) out of `conninfo`
/// and returns the rest, which the client then reads. A malformed value is an error naming it.
common::Result<std::string> TakePoolSettings(const std::string& conninfo, PoolSettings* out);

/// A connection string as the pool uses it.
struct ConnInfo {
  /// What the string set of the pool's own limits (taken out of `effective`).
  PoolSettings pool;
  /// What every connection is opened with: the user's string plus the default limits it lacks.
  std::string effective;
  /// The password as written (and decoded), longest first, for Redact.
  std::vector<std::string> secrets;
  /// The statement timeout the server applies to `effective`'s connections, as far as the string
  /// and the environment tell (not when a service file sets it); nullopt when they set none.
  std::optional<std::chrono::milliseconds> statement_timeout;
};

/// Checks the syntax of a connection string (keyword/value or postgres:// URI) as the client
/// does, without connecting, and adds a connect timeout of 2 s and a statement timeout of 2 s
/// where neither the string nor the client's environment (PGCONNECT_TIMEOUT, PGOPTIONS) sets its
/// own and the string names no service. The error, on a malformed string, shows no password.
common::Result<ConnInfo> ParseConnInfo(const std::string& conninfo);

/// The statement timeout server options (-c statement_timeout=V, --statement-timeout=V) set, the
/// last one winning, read as the server reads V: milliseconds unless a unit follows. nullopt when
/// they set none, or a value this does not read.
std::optional<std::chrono::milliseconds> StatementTimeoutIn(std::string_view options);

/// How long a statement may wait for the server before its connection counts as dead: the
/// statement timeout and half as much again, a second more at the least. None without a timeout
/// (0 is none): a statement may then take as long as it takes.
std::optional<std::chrono::steady_clock::duration> SilenceDeadline(
    std::optional<std::chrono::milliseconds> statement_timeout);

/// common::Redact, then also replaces any password a URI or a "password=" in the text itself
/// carries by "<redacted>".
std::string Redact(std::string message, const std::vector<std::string>& secrets);

}  // namespace db::internal
