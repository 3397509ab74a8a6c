#pragma once

// The connection string: checked, completed with the pool's default limits, and searched for the
// secrets that no error text may show.

#include <string>
#include <vector>

#include "common/result.hpp"

namespace db::internal {

/// A connection string as the pool uses it.
struct ConnInfo {
  /// What every connection is opened with: the user's string plus the default limits it lacks.
  std::string effective;
  /// The password as written (and decoded), longest first, for Redact.
  std::vector<std::string> secrets;
};

/// Checks the syntax of a connection string (keyword/value or postgres:// URI) as the client
/// does, without connecting, and adds a connect timeout of 2 s and a statement timeout of 2 s
/// where neither the string nor the client's environment (PGCONNECT_TIMEOUT, PGOPTIONS) sets its
/// own and the string names no service. The error, on a malformed string, shows no password.
common::Result<ConnInfo> ParseConnInfo(const std::string& conninfo);

/// common::Redact, then also replaces any password a URI or a "password=" in the text itself
/// carries by "<redacted>".
std::string Redact(std::string message, const std::vector<std::string>& secrets);

}  // namespace db::internal
