#pragma once

// A PostgreSQL server of one test's own, for tests that restart, stop or lock it: the shared
// test database serves tests running in parallel and must never go down. Made by
// pg_fixture.sh in a folder of its own (TEST_DATABASE_URL is ignored here), with db/schema.sql
// applied, and removed with the object.

#include <string>

#include "support/process.hpp"

namespace testsupport {

class PrivateCluster {
 public:
  /// Starts the server; check ok() (a test failure names the script's output otherwise).
  /// `max_connections`: the server's limit (0: the fixture's usual one).
  explicit PrivateCluster(int max_connections = 0);
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  bool ok() const { return !url_.empty(); }
  /// postgres://... of its database, where the schema was applied.
  const std::string& url() const { return url_; }

  /// Restarts the server with a fast shutdown: every session is ended. True once it answers.
  bool Restart();
  /// Stops the server, keeping its data.
  bool Halt();
  /// Starts a halted server again on the same port. True once it answers.
  bool Resume();

 private:
  bool Run(const std::string& command);

  TempDir state_;
  int max_connections_ = 0;
  std::string url_;
};

}  // namespace testsupport
