#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <pqxx/pqxx>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "support/pg.hpp"

namespace {

using common::Context;

constexpr db::Statement kSleep{"pooltest_sleep", "SELECT pg_sleep($1::float8 / 1000)"};
constexpr db::Statement kBackend{"pooltest_backend", "SELECT pg_backend_pid()"};
constexpr db::Statement kEcho{"pooltest_echo",
                              "SELECT $1::bigint, $2::boolean, $3::text, $4::bigint"};

// A connection string naming this test's own application, so that its connections can be
// counted on the server apart from everyone else's.
std::string URLWithApp(const std::string& app) {
  std::string url = testsupport::TestDatabaseURL();
  url += url.find('?') == std::string::npos ? "?" : "&";
  return url + "application_name=" + app;
}

long CountServerConnections(const std::string& app, const char* state = nullptr) {
  pqxx::connection c(testsupport::TestDatabaseURL());
  pqxx::nontransaction w(c);
  std::string q = "SELECT count(*) FROM pg_stat_activity WHERE application_name = " + w.quote(app);
  if (state != nullptr) q += " AND state = " + w.quote(state);
  return w.exec1(q)[0].as<long>();
}

TEST(Pool, BindsValuesByPositionAndReadsThemBack) {
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL());
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  auto row = pool.value()->QueryRow(Context::Background(), kEcho,
                                    {std::int64_t{-9223372036854775807LL - 1}, true,
                                     std::string("it's; DROP TABLE levels"), std::monostate{}});
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_TRUE(row->has_value());
  const db::Row& r = **row;
  EXPECT_EQ(*r.Int64(0), -9223372036854775807LL - 1);
  EXPECT_EQ(*r.Bool(1), true);
  EXPECT_EQ(*r.Text(2), "it's; DROP TABLE levels");
  EXPECT_TRUE(r.IsNull(3));
  EXPECT_FALSE(r.Int64(3).ok());
  EXPECT_FALSE(r.NullableInt64(3)->has_value());
  EXPECT_FALSE(r.Bool(2).ok());
}

TEST(Pool, HundredCheckoutsRunAtOnceTheNextWaitsAndTenStayIdle) {
  const std::string app = "pooltest_limits_" + std::to_string(testsupport::UniqueGuildID());
  auto created = db::Pool::Create(URLWithApp(app));
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto pool = created.value();

  constexpr int kWorkers = 101;
  std::barrier start(kWorkers + 1);
  std::atomic<int> failures{0};
  std::atomic<long> most_seen{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      start.arrive_and_wait();
      if (!pool->Exec(Context::Background(), kSleep, {std::int64_t{1500}}).ok()) ++failures;
    });
  }
  std::thread watcher([&] {
    while (!done) {
      long n = CountServerConnections(app);
      if (n > most_seen) most_seen = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  start.arrive_and_wait();
  for (auto& w : workers) w.join();
  done = true;
  watcher.join();

  EXPECT_EQ(failures, 0);
  EXPECT_LE(most_seen.load(), 100);
  EXPECT_GE(most_seen.load(), 90);  // they really ran side by side
  db::PoolStats s = pool->Stats();
  EXPECT_GE(s.waits, 1u) << "the 101st checkout should have waited for a free connection";
  EXPECT_EQ(s.opened_total, 100u);
  EXPECT_EQ(s.idle, 10u);
  EXPECT_EQ(s.in_use, 0u);
  // Closed connections leave the server asynchronously: give it a moment.
  long server = 0;
  for (int i = 0; i < 100; ++i) {
    server = CountServerConnections(app);
    if (server <= 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server, 10);
}

TEST(Pool, ConnectionOlderThanItsLifetimeIsReplaced) {
  db::PoolOptions opts;
  opts.max_lifetime = std::chrono::milliseconds(300);
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL(), opts).value();
  auto first = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*(*first)->Int64(0), *(*again)->Int64(0)) << "a young connection is reused";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto later = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(later.ok());
  EXPECT_NE(*(*first)->Int64(0), *(*later)->Int64(0));
  EXPECT_EQ(pool->Stats().opened_total, 2u);
}

TEST(Pool, BrokenConnectionIsDiscardedAndTheNextCallSucceeds) {
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL()).value();
  auto pid = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(pid.ok());
  testsupport::ExecSQL("SELECT pg_terminate_backend(" + std::to_string(*(*pid)->Int64(0)) + ")");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto broken = pool->QueryRow(Context::Background(), kBackend, {});
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(pool->Stats().open, 0u);
  auto fresh = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_NE(*(*fresh)->Int64(0), *(*pid)->Int64(0));
}

TEST(Pool, ClosedPoolAnswersWithAnError) {
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL()).value();
  ASSERT_TRUE(pool->Ping(Context::Background()).ok());
  pool->Close();
  pool->Close();
  auto r = pool->Exec(Context::Background(), kSleep, {std::int64_t{0}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sql: database is closed");
  EXPECT_FALSE(pool->Ping(Context::Background()).ok());
}

TEST(Pool, ClosingUnderRunningStatementsLetsThemFinish) {
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL()).value();
  std::thread t([&] { EXPECT_TRUE(pool->Exec(Context::Background(), kSleep, {std::int64_t{300}}).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pool->Close();
  t.join();
  EXPECT_EQ(pool->Stats().open, 0u);
}

TEST(NewDB, AcceptsBothConnectionStringFormsAndReportsTheClientsError) {
  std::string url = testsupport::TestDatabaseURL();
  // postgres://user@127.0.0.1:PORT/db?sslmode=disable → keyword/value form.
  auto at = url.find('@');
  auto colon = url.find(':', at);
  auto slash = url.find('/', colon);
  auto q = url.find('?', slash);
  std::string user = url.substr(url.find("//") + 2, at - url.find("//") - 2);
  std::string host = url.substr(at + 1, colon - at - 1);
  std::string port = url.substr(colon + 1, slash - colon - 1);
  std::string name = url.substr(slash + 1, q == std::string::npos ? q : q - slash - 1);
  std::string kv = "host=" + host + " port=" + port + " user=" + user + " dbname=" + name +
                   " sslmode=disable";

  for (const std::string& cs : {url, kv}) {
    config::Config cfg{"t", "1", "2", cs};
    auto pool = db::NewDB(cfg);
    EXPECT_TRUE(pool.ok()) << cs << ": " << (pool.ok() ? "" : pool.error().message());
  }

  // Port 1 on loopback: nothing listens there.
  config::Config closed{"t", "1", "2", "host=127.0.0.1 port=1 connect_timeout=5 sslmode=disable"};
  auto refused = db::NewDB(closed);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("127.0.0.1"), std::string::npos)
      << refused.error().message();

  config::Config bad{"t", "1", "2", "host=127.0.0.1 nonsense"};
  auto malformed = db::NewDB(bad);
  ASSERT_FALSE(malformed.ok());
  EXPECT_FALSE(malformed.error().message().empty());
}

}  // namespace
