#pragma once

// The administrative sub-commands run as the real binary on a database of the test's own
// (created in the test cluster and dropped afterwards), so that no bot of another test running
// on the shared database is ever taken for a bot connected to this one.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace admintest {

struct Outcome {
  int status = -1;  // the exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

/// A fresh, empty database in the test cluster; dropped with the object.
class FreshDatabase {
 public:
  FreshDatabase() : name_("kovra_admin_" + std::to_string(testsupport::UniqueGuildID())) {
    testsupport::ExecSQL("CREATE DATABASE " + name_);
    url_ = WithDatabase(testsupport::TestDatabaseURL(), name_);
  }
  ~FreshDatabase() { testsupport::ExecSQL("DROP DATABASE " + name_ + " WITH (FORCE)"); }
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& url() const { return url_; }
  testsupport::SQLRows Query(const std::string& sql) const {
    return testsupport::QuerySQL(sql, url_);
  }
  void Exec(const std::string& sql) const { (void)testsupport::QuerySQL(sql, url_); }
  /// The single value of a one-row, one-column query ("NULL" for NULL).
  std::string Value(const std::string& sql) const {
    auto rows = Query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) return "<no single value>";
    return rows[0][0].value_or("NULL");
  }

  /// The same server's URL with another database name (postgres://.../NAME?...).
  static std::string WithDatabase(std::string url, const std::string& name) {
    const std::size_t query = url.find('?');
    const std::size_t slash = url.rfind('/', query);
    return url.replace(slash + 1, (query == std::string::npos ? url.size() : query) - slash - 1,
                       name);
  }

 private:
  std::string name_;
  std::string url_;
};

/// Runs `kovra-bot ARGS...` in an empty folder with DB_HOST (unless empty) and the extra
/// environment.
inline Outcome RunBot(const std::vector<std::string>& args, const std::string& db_host,
                      std::map<std::string, std::string> env = {},
                      const std::string& working_dir = "") {
  testsupport::TempDir dir;
  testsupport::ProcessOptions opts;
  opts.program = testsupport::BotBinary();
  opts.args = args;
  opts.working_dir = working_dir.empty() ? dir.path().string() : working_dir;
  if (!db_host.empty()) env["DB_HOST"] = db_host;
  opts.env = std::move(env);
  auto p = testsupport::Process::Start(opts);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().message();
    return {};
  }
  const testsupport::ExitStatus st = p.value()->WaitOrKill(std::chrono::seconds(90));
  return {st.exited ? st.code : -1, p.value()->Stdout(), p.value()->Stderr()};
}

}  // namespace admintest
