#pragma once

// One connection of its own for the administrative sub-commands: explicit transactions, several
// statements in one text, and COPY in both directions. The bot's pool never uses it. No libpq
// type appears here.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace db {

/// Where a COPY ... TO STDOUT hands each line it reads (without its line feed).
using CopyLineSink = std::function<Status(std::string_view line)>;

/// A single connection. Not thread-safe. Errors carry the client's text on one line, with the
/// connection string's password replaced by "<redacted>". The connection has no statement
/// timeout: an import of a million members is one long statement.
class AdminConn {
 public:
  /// Connects on a connection string (keyword/value or postgres:// URI). `application_name`
  /// names this session for the server (it replaces the string's own).
  static Result<std::unique_ptr<AdminConn>> Open(const std::string& conninfo,
                                                 const std::string& application_name);
  ~AdminConn();
  AdminConn(const AdminConn&) = delete;
  AdminConn& operator=(const AdminConn&) = delete;

  /// Runs SQL whose rows are not needed. Without parameters the text may hold several statements.
  Status Exec(std::string_view sql, const std::vector<Value>& params = {});
  /// Runs one statement and returns its rows.
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& params = {});

  /// COPY ... FROM STDIN: starts it, then Put sends data (text format, lines end in '\n') and
  /// End finishes it and reports the server's verdict.
  Status BeginCopyIn(std::string_view sql);
  Status PutCopyData(std::string_view data);
  Status EndCopyIn();

  /// COPY ... TO STDOUT: each line goes to `sink` as it arrives; a sink's error stops the copy.
  Status CopyOut(std::string_view sql, const CopyLineSink& sink);

  class Impl;

 private:
  explicit AdminConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The application_name a connection string gives its sessions: its own, else PGAPPNAME's, else
/// `fallback`.
std::string ApplicationNameOf(const std::string& conninfo, const std::string& fallback);

}  // namespace db
