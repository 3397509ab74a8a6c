// Statements the server gives up on and connections that stop answering: the first carry the
// server's code for a cancel, the others fail as lost (ErrorKind::kUnavailable), both of which the
// award retry takes, and neither fails a statement that did nothing wrong itself. Each pool gets a
// short statement timeout through its connection string.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "db/db.hpp"
#include "support/pg.hpp"
#include "support/tcp_proxy.hpp"

namespace {

using common::Context;
using common::ErrorKind;
using Outcome = common::Result<std::vector<db::Row>>;
using namespace std::chrono_literals;

constexpr db::Statement kSleep{"stalltest_sleep", "SELECT pg_sleep(5)"};
constexpr db::Statement kProbe{"stalltest_probe", "SELECT count(*) FROM stalltest_probe"};
constexpr db::Statement kOne{"stalltest_one", "SELECT 1"};

// `url` with the server cancelling every statement after `ms` milliseconds.
std::string WithStatementTimeout(std::string url, int ms) {
  url += url.find('?') == std::string::npos ? "?" : "&";
  return url + "options=-cstatement_timeout%3D" + std::to_string(ms);
}

std::shared_ptr<db::Pool> MakePool(const std::string& url, db::PoolOptions opts = {}) {
  auto pool = db::Pool::Create(url, opts);
  if (!pool.ok()) {
    ADD_FAILURE() << pool.error().message();
    return nullptr;
  }
  return std::move(pool).value();
}

// The three ways a statement reaches the server.
enum class Way { kSubmit, kAlone, kScoped };

const char* Name(Way way) {
  switch (way) {
    case Way::kSubmit:
      return "Submit";
    case Way::kAlone:
      return "a blocking query";
    case Way::kScoped:
      return "a blocking query in a lease scope";
  }
  return "";
}

// Starts `stmt` the given way; the future has its outcome.
std::future<Outcome> Start(const std::shared_ptr<db::Pool>& pool, Way way,
                           const db::Statement& stmt) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  if (way == Way::kSubmit) {
    pool->Submit(stmt, {}, [promise](Outcome o) { promise->set_value(std::move(o)); });
    return future;
  }
  // Detached: a call that never returns fails the test rather than hanging it.
  std::thread([pool, way, stmt, promise] {
    std::optional<db::LeaseScope> scope;
    if (way == Way::kScoped) scope.emplace();
    promise->set_value(pool->Query(Context::Background(), stmt, {}));
  }).detach();
  return future;
}

// The outcome, or nullopt when none came within 30 s.
std::optional<Outcome> Await(std::future<Outcome>& f) {
  if (f.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return f.get();
}

std::optional<Outcome> RunOne(const std::shared_ptr<db::Pool>& pool, Way way,
                              const db::Statement& stmt) {
  auto f = Start(pool, way, stmt);
  return Await(f);
}

constexpr Way kWays[] = {Way::kSubmit, Way::kAlone, Way::kScoped};

// A statement the server cancelled committed nothing: its error carries the server's code for
// that (query_canceled), on which the award retry decides, and the connection stays.
TEST(PoolStall, AStatementCancelledForTheStatementTimeoutCarriesTheServersCode) {
  auto pool = MakePool(WithStatementTimeout(testsupport::TestDatabaseURL(), 100));
  ASSERT_TRUE(pool);
  for (Way way : kWays) {
    SCOPED_TRACE(Name(way));
    auto got = RunOne(pool, way, kSleep);
    ASSERT_TRUE(got) << "no outcome";
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().sqlstate(), "57014") << got->error().message();
    auto after = RunOne(pool, way, kOne);
    ASSERT_TRUE(after && after->ok());
  }
}

// Statements sent behind a prepare that the server cancelled (its table locked) are not failed by
// the missing prepared statement: they are prepared and sent again, and each fails for the
// cancel it met itself. Once the lock is gone every one of them runs.
TEST(PoolStall, AFailedPrepareFailsNoStatementQueuedBehindIt) {
  testsupport::ExecSQL(
      "SELECT pg_advisory_xact_lock(727101); CREATE TABLE IF NOT EXISTS stalltest_probe (x int)");
  constexpr int kQueued = 6;
  for (Way way : {Way::kSubmit, Way::kScoped}) {
    SCOPED_TRACE(Name(way));
    // One connection, so that every statement is in flight on it behind the first one's prepare.
    db::PoolOptions opts;
    opts.event_threads = 1;
    opts.max_shared = 1;
    auto pool = MakePool(WithStatementTimeout(testsupport::TestDatabaseURL(), 200), opts);
    ASSERT_TRUE(pool);
    pqxx::connection locker(testsupport::TestDatabaseURL());
    pqxx::work lock(locker);
    lock.exec("LOCK TABLE stalltest_probe IN ACCESS EXCLUSIVE MODE");
    std::vector<std::future<Outcome>> queued;
    for (int i = 0; i < kQueued; ++i) queued.push_back(Start(pool, way, kProbe));
    for (int i = 0; i < kQueued; ++i) {
      auto got = Await(queued[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(got) << "statement " << i << ": no outcome";
      ASSERT_FALSE(got->ok()) << "statement " << i << " ran under the lock";
      EXPECT_EQ(got->error().sqlstate(), "57014")
          << "statement " << i << ": " << got->error().message();
    }
    lock.abort();
    for (int i = 0; i < kQueued; ++i)
      queued[static_cast<std::size_t>(i)] = Start(pool, way, kProbe);
    for (auto& f : queued) {
      auto got = Await(f);
      ASSERT_TRUE(got && got->ok()) << (got ? got->error().message() : "no outcome");
    }
  }
}

// A connection that stops answering without closing (a failed-over address, a dropped NAT
// entry) is given up a little after the statement timeout: its statements fail as lost, and the
// next statement runs on a fresh connection.
TEST(PoolStall, AConnectionThatStopsAnsweringFailsItsStatementsAsLost) {
  const std::string url = testsupport::TestDatabaseURL();
  for (Way way : kWays) {
    SCOPED_TRACE(Name(way));
    testsupport::TcpProxy proxy(testsupport::PortOf(url));
    ASSERT_TRUE(proxy.ok());
    // One connection for each way, which the next statement finds; no spare one is being
    // opened when the proxy goes deaf.
    db::PoolOptions opts;
    opts.event_threads = 1;
    opts.max_shared = 1;
    auto pool = MakePool(WithStatementTimeout(testsupport::WithPort(url, proxy.port()), 300), opts);
    ASSERT_TRUE(pool);
    auto warm = RunOne(pool, way, kOne);
    ASSERT_TRUE(warm && warm->ok()) << (warm ? warm->error().message() : "no outcome");
    ASSERT_GE(proxy.Blackhole(), 1u);
    auto lost = RunOne(pool, way, kOne);
    ASSERT_TRUE(lost) << "the statement on the deaf connection never ended";
    ASSERT_FALSE(lost->ok());
    EXPECT_EQ(lost->error().kind(), ErrorKind::kUnavailable) << lost->error().message();
    auto next = RunOne(pool, way, kOne);
    ASSERT_TRUE(next && next->ok()) << (next ? next->error().message() : "no outcome");
  }
}

// A connection whose statement has waited past the deadline counts as stuck (and /readyz says
// so) until the pool gets to it: here its event thread is held up in a completion. Once the
// thread is free the answer that had arrived meanwhile is read, not thrown away.
TEST(PoolStall, AConnectionWaitingPastTheDeadlineCountsAsStuck) {
  db::PoolOptions opts;
  opts.event_threads = 1;
  opts.max_shared = 1;
  auto pool = MakePool(WithStatementTimeout(testsupport::TestDatabaseURL(), 1000), opts);
  ASSERT_TRUE(pool);
  // The second is still running when the first's completion holds up the thread, so that its
  // answer arrives while nobody reads.
  constexpr db::Statement kShortSleep{"stalltest_short_sleep", "SELECT pg_sleep(0.1)"};
  constexpr db::Statement kLongerSleep{"stalltest_longer_sleep", "SELECT pg_sleep(0.5)"};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<Outcome> first;
  pool->Submit(kShortSleep, {}, [&first, released](Outcome o) {
    first.set_value(std::move(o));
    released.wait();  // holds up the event thread, as a completion that blocks would
  });
  auto second = Start(pool, Way::kSubmit, kLongerSleep);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (pool->Stats().stuck == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool->Stats().stuck, 1u);
  release.set_value();
  auto got = Await(second);
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().message() : "no outcome");
  EXPECT_EQ(pool->Stats().stuck, 0u);
}

// A server that turns connections away while the pool runs leaves one line in the log with its
// reason, not one for every refusal. (A pool that never connected says nothing: start-up reports
// that failure itself.)
TEST(PoolStall, ARefusedConnectionIsLoggedOnceWithTheServersReason) {
  testsupport::ExecSQL(
      "SELECT pg_advisory_xact_lock(727102); DO $$BEGIN CREATE ROLE stalltest_limited LOGIN "
      "CONNECTION LIMIT 1; EXCEPTION WHEN duplicate_object THEN NULL; END$$");
  std::string url = testsupport::TestDatabaseURL();
  const auto user = url.find("://") + 3;
  url.replace(user, url.find('@', user) - user, "stalltest_limited");
  auto pool = MakePool(url);
  ASSERT_TRUE(pool);
  // The role's one connection, held by a lease scope while others are asked for.
  db::LeaseScope scope;
  auto first = pool->Query(Context::Background(), kOne, {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  testing::internal::CaptureStderr();
  std::thread([&pool] {
    for (int i = 0; i < 3; ++i) {
      auto got = pool->Query(Context::Background(), kOne, {});
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), ErrorKind::kUnavailable);
    }
  }).join();
  const std::string log = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("cannot open a connection"), std::string::npos) << log;
  EXPECT_NE(log.find("too many connections for role"), std::string::npos) << log;
}

}  // namespace
