/*
 * Controls a private PostgreSQL server by running a shell script, one command per operation. Every
 * run gets the same state folder, which ties the commands to one server. Failures are reported to
 * the test and returned as false.
 */
#include "support/pg_cluster.hpp"

#include <chrono>
#include <fstream>

#include "support/failure.hpp"

namespace testsupport {

PrivateCluster::PrivateCluster(int max_connections) : max_connections_(max_connections) {
  // On failure url_ stays empty, which is what ok() tests.
  if (!Run("start")) return;
  std::ifstream in(state_.path() / "url");
  std::string url;
  if (in && std::getline(in, url) && !url.empty()) {
    url_ = url;
  } else {
    ReportFailure("pg_fixture.sh start wrote no URL");
  }
}

// Runs even after a failed start. Members are destroyed after this body, so the state folder still
// exists for the script.
PrivateCluster::~PrivateCluster() { (void)Run("stop"); }

bool PrivateCluster::Restart() { return Run("restart"); }
bool PrivateCluster::Halt() { return Run("halt"); }
bool PrivateCluster::Resume() { return Run("resume"); }

bool PrivateCluster::Run(const std::string& command) {
  ProcessOptions opts;
  opts.program = "/bin/bash";
  opts.args = {KOVRA_SOURCE_DIR "/tests/support/pg_fixture.sh", command, state_.path().string()};
  opts.inherit_env = true;
  // An external database given to the other tests is never this test's to stop.
  opts.unset_env = {"TEST_DATABASE_URL"};
  if (max_connections_ > 0)
    opts.env["PG_FIXTURE_MAX_CONNECTIONS"] = std::to_string(max_connections_);
  auto p = Process::Start(opts);
  if (!p.ok()) {
    ReportFailure("cannot run pg_fixture.sh: " + p.error().message());
    return false;
  }
  // Running out the 90 seconds counts as a failure too.
  const ExitStatus status = p.value()->WaitOrKill(std::chrono::seconds(90));
  if (!status.Exited(0)) {
    ReportFailure("pg_fixture.sh " + command + " ended with " + status.Describe() + ":\n" +
                  p.value()->Stdout() + p.value()->Stderr());
    return false;
  }
  return true;
}

}  // namespace testsupport
