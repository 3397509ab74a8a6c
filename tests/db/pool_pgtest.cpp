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

// Server processes with this pid (in this state, when given): 0 once it has ended.
long CountBackends(std::int64_t pid, const char* state = nullptr) {
  pqxx::connection c(testsupport::TestDatabaseURL());
  pqxx::nontransaction w(c);
  std::string q = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
  if (state != nullptr) q += " AND state = " + w.quote(state);
  return w.exec1(q)[0].as<long>();
}

// Waits (up to 30 s) until the server process has a count of `want` (see CountBackends).
void AwaitBackends(std::int64_t pid, long want, const char* state = nullptr) {
  for (int i = 0; i < 3000 && CountBackends(pid, state) != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends the server process and waits until it is gone: pg_terminate_backend only signals it.
void TerminateBackend(std::int64_t pid) {
  testsupport::ExecSQL("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  AwaitBackends(pid, 0);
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
  TerminateBackend(*(*pid)->Int64(0));
  auto broken = pool->QueryRow(Context::Background(), kBackend, {});
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(pool->Stats().open, 0u);
  auto fresh = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_NE(*(*fresh)->Int64(0), *(*pid)->Int64(0));
}

TEST(Pool, AStatementWaitingForAConnectionPastItsDeadlineFailsWithTheDeadlineKind) {
  db::PoolOptions opts;
  opts.max_open = 1;
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL(), opts).value();
  std::thread holder(
      [&] { EXPECT_TRUE(pool->Exec(Context::Background(), kSleep, {std::int64_t{1500}}).ok()); });
  for (int i = 0; i < 3000 && pool->Stats().in_use == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto late = pool->QueryRow(Context::Background().WithTimeout(std::chrono::milliseconds(100)),
                             kBackend, {});
  holder.join();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), common::ErrorKind::kDeadlineExceeded) << late.error().message();
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
  EXPECT_TRUE(pool->Ping(Context::Background()).ok()) << "the pool serves on after a late checkout";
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
  std::thread t(
      [&] { EXPECT_TRUE(pool->Exec(Context::Background(), kSleep, {std::int64_t{300}}).ok()); });
  // Closed once the statement holds its connection, not before.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool->Stats().in_use == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool->Stats().in_use, 1u);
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
  std::string kv =
      "host=" + host + " port=" + port + " user=" + user + " dbname=" + name + " sslmode=disable";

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

// The test database's connection string in each form, each ready for one more parameter
// ("keyword=value" appended). The fixture's URL is a URI without a password; a keyword/value
// TEST_DATABASE_URL of plain words is taken as it is.
struct BothForms {
  std::string kv;
  std::string uri;
};

BothForms TestDatabaseInBothForms() {
  const std::string url = testsupport::TestDatabaseURL();
  BothForms out;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) {
    out.kv = url + " ";
    out.uri = "postgresql://?";
    std::size_t pos = 0;
    while (pos < url.size()) {
      std::size_t end = url.find(' ', pos);
      if (end == std::string::npos) end = url.size();
      if (end > pos) out.uri += url.substr(pos, end - pos) + "&";
      pos = end + 1;
    }
    return out;
  }
  out.uri = url + (url.find('?') == std::string::npos ? "?" : "&");
  std::string rest = url.substr(scheme + 3);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  if (auto at = rest.find('@'); at != std::string::npos) {
    out.kv += "user=" + rest.substr(0, at) + " ";
    rest.erase(0, at + 1);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    out.kv += "dbname=" + rest.substr(slash + 1) + " ";
    rest.resize(slash);
  }
  if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    out.kv += "port=" + rest.substr(colon + 1) + " ";
    rest.resize(colon);
  }
  out.kv += "host=" + rest + " ";
  for (char& c : query) {
    if (c == '&') c = ' ';
  }
  if (!query.empty()) out.kv += query + " ";
  return out;
}

constexpr db::Statement kSetting{"pooltest_setting", "SELECT current_setting($1)"};

std::string Setting(db::Pool& pool, const std::string& name) {
  auto row = pool.QueryRow(Context::Background(), kSetting, {name});
  if (!row.ok()) return "error: " + row.error().message();
  return row->has_value() ? *(*row)->Text(0) : "no row";
}

TEST(PoolTimeouts, EachConnectionGetsAStatementTimeoutUnlessTheStringSetsItsOwn) {
  const BothForms db = TestDatabaseInBothForms();
  struct Case {
    std::string conninfo;
    std::string name;
    std::string want;
  } cases[] = {
      {testsupport::TestDatabaseURL(), "statement_timeout", "2s"},
      {db.kv, "statement_timeout", "2s"},
      {db.uri, "statement_timeout", "2s"},
      // The user's own value wins, in either form.
      {db.kv + "options='-c statement_timeout=1234'", "statement_timeout", "1234ms"},
      {db.uri + "options=-c%20statement_timeout%3D0", "statement_timeout", "0"},
      // Options of the user's own are kept beside the added one.
      {db.uri + "options=-c%20search_path%3Dpooltest_path", "search_path", "pooltest_path"},
      {db.uri + "options=-c%20search_path%3Dpooltest_path", "statement_timeout", "2s"},
      // Values with quotes, backslashes and blanks survive the rewriting of the string.
      {db.kv + "application_name='it\\'s a \\\\ test'", "application_name", "it's a \\ test"},
      {db.uri + "application_name=it%27s%20a%20%5C%20test", "application_name", "it's a \\ test"},
      // The bot's sessions carry its name unless the string names them.
      {testsupport::TestDatabaseURL(), "application_name", "kovra-bot"},
      {db.kv, "application_name", "kovra-bot"},
      {db.uri + "options=-c%20statement_timeout%3D0", "application_name", "kovra-bot"},
  };
  for (const Case& c : cases) {
    auto pool = db::Pool::Create(c.conninfo);
    ASSERT_TRUE(pool.ok()) << c.conninfo << ": " << pool.error().message();
    EXPECT_EQ(Setting(*pool.value(), c.name), c.want) << c.conninfo;
  }
}

TEST(PoolTimeouts, AStatementThatOutlastsTheTimeoutFailsAndKeepsItsConnection) {
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL()).value();
  auto before = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(before.ok()) << before.error().message();
  auto slow = pool->Exec(Context::Background(), kSleep, {std::int64_t{4000}});
  ASSERT_FALSE(slow.ok()) << "a 4 s statement ran to its end";
  EXPECT_NE(slow.error().message().find("statement timeout"), std::string::npos)
      << slow.error().message();
  // The server answered: this is no outage, and the connection is still good.
  EXPECT_EQ(slow.error().kind(), common::ErrorKind::kOther);
  auto after = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*(*after)->Int64(0), *(*before)->Int64(0));
}

TEST(PoolErrorKinds, ALostConnectionIsUnavailableAndAnSQLErrorIsNot) {
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL()).value();
  constexpr db::Statement kMissing{"pooltest_missing", "SELECT * FROM pooltest_no_such_table"};
  auto missing = pool->Exec(Context::Background(), kMissing, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), common::ErrorKind::kOther) << missing.error().message();

  auto pid = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // Ended while idle, and ended in the middle of a statement.
  TerminateBackend(*(*pid)->Int64(0));
  auto idle = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().kind(), common::ErrorKind::kUnavailable) << idle.error().message();

  auto busy_pid = pool->QueryRow(Context::Background(), kBackend, {});
  ASSERT_TRUE(busy_pid.ok()) << busy_pid.error().message();
  std::thread killer([&] {
    // Once the statement runs on the server.
    AwaitBackends(*(*busy_pid)->Int64(0), 1, "active");
    TerminateBackend(*(*busy_pid)->Int64(0));
  });
  auto busy = pool->Exec(Context::Background(), kSleep, {std::int64_t{1500}});
  killer.join();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind(), common::ErrorKind::kUnavailable) << busy.error().message();
}

}  // namespace
