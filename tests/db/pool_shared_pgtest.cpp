// The pool's connections under load: hand-off to waiting checkouts, lease scopes sharing a few
// connections, and statements of many tasks in flight on one connection at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "db/db.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "db/services/level/service.hpp"
#include "support/pg.hpp"

namespace {

using common::Context;
using Clock = std::chrono::steady_clock;

constexpr db::Statement kSleep{"sharedtest_sleep", "SELECT pg_sleep($1::float8 / 1000)"};
constexpr db::Statement kBackend{"sharedtest_backend", "SELECT pg_backend_pid()"};
constexpr db::Statement kDivide{"sharedtest_divide", "SELECT 100 / $1::bigint"};
constexpr db::Statement kServerMicros{
    "sharedtest_server_micros", "SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint"};
constexpr db::Statement kMissing{"sharedtest_missing", "SELECT * FROM sharedtest_no_such_table"};

std::string URLWithApp(const std::string& app) {
  std::string url = testsupport::TestDatabaseURL();
  url += url.find('?') == std::string::npos ? "?" : "&";
  return url + "application_name=" + app;
}

long ServerSessions(const std::string& app) {
  pqxx::connection c(testsupport::TestDatabaseURL());
  pqxx::nontransaction w(c);
  return w
      .exec1("SELECT count(*) FROM pg_stat_activity WHERE application_name = " + w.quote(app))[0]
      .as<long>();
}

std::int64_t BackendPid(db::Pool& pool) {
  auto row = pool.QueryRow(Context::Background(), kBackend, {});
  if (!row.ok() || !row->has_value()) return -1;
  return *(*row)->Int64(0);
}

// Waits (bounded) until the pool's figures satisfy `ready`; the figures at the end.
template <typename Pred>
db::PoolStats AwaitStats(db::Pool& pool, Pred ready) {
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  db::PoolStats s = pool.Stats();
  while (!ready(s) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s = pool.Stats();
  }
  return s;
}

TEST(PoolHandOff, AReleasedConnectionGoesToTheWaitingCheckoutsInTheOrderTheyCame) {
  db::PoolOptions opts;
  opts.max_open = 1;
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL(), opts).value();
  std::thread holder(
      [&] { EXPECT_TRUE(pool->Exec(Context::Background(), kSleep, {std::int64_t{300}}).ok()); });
  ASSERT_EQ(AwaitStats(*pool, [](const db::PoolStats& s) { return s.in_use == 1; }).in_use, 1u);

  // Each waiter notes the server's clock as its statement runs: on the one connection, the
  // statements run in the order the connection was handed over.
  std::vector<std::int64_t> ran_at(3, 0);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&, i] {
      auto row = pool->QueryRow(Context::Background(), kServerMicros, {});
      if (row.ok() && row->has_value()) ran_at[static_cast<std::size_t>(i)] = *(*row)->Int64(0);
    });
    // The next one comes once this one is queued.
    const auto want = static_cast<std::uint64_t>(i + 1);
    EXPECT_EQ(AwaitStats(*pool, [want](const db::PoolStats& s) { return s.waits == want; }).waits,
              want);
  }
  holder.join();
  for (auto& t : waiting) t.join();
  EXPECT_GT(ran_at[0], 0);
  EXPECT_LT(ran_at[0], ran_at[1]);
  EXPECT_LT(ran_at[1], ran_at[2]);
  const db::PoolStats s = pool->Stats();
  EXPECT_EQ(s.handoffs, 3u) << "a released connection went to the idle list while others waited";
  EXPECT_EQ(s.opened_total, 1u);
  EXPECT_EQ(s.idle, 1u);
}

TEST(LeaseScope, ScopesShareAtMostMaxSharedConnectionsAndNoneWaitsForAnotherToEnd) {
  // More scopes than shared connections, each keeping its connection until all of them have
  // one: a scope that waited for another to end would never get there.
  db::PoolOptions opts;
  opts.max_shared = 3;
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL(), opts).value();
  constexpr int kScopes = 24;
  std::atomic<int> holding{0};
  std::atomic<int> gave_up{0};
  std::atomic<int> moved{0};
  std::mutex pids_mu;
  std::set<std::int64_t> pids;
  std::vector<std::thread> threads;
  for (int i = 0; i < kScopes; ++i) {
    threads.emplace_back([&] {
      db::LeaseScope scope;
      const std::int64_t pid = BackendPid(*pool);
      {
        std::lock_guard<std::mutex> lock(pids_mu);
        pids.insert(pid);
      }
      ++holding;
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (holding.load() < kScopes && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (holding.load() < kScopes) ++gave_up;
      {
        db::LeaseScope nested;  // changes nothing
        if (BackendPid(*pool) != pid) ++moved;
      }
      if (BackendPid(*pool) != pid) ++moved;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gave_up.load(), 0) << "a scope waited for another to end";
  EXPECT_EQ(moved.load(), 0) << "a scope's statements ran on different connections";
  EXPECT_FALSE(pids.contains(-1));
  EXPECT_LE(pids.size(), 3u);
  const db::PoolStats s =
      AwaitStats(*pool, [](const db::PoolStats& s) { return s.shared == 0 && s.in_use == 0; });
  EXPECT_LE(s.opened_total, 3u);
  EXPECT_EQ(s.in_use, 0u);
  EXPECT_EQ(s.shared, 0u);
  EXPECT_EQ(s.idle, s.opened_total) << "the scopes' connections went back to the idle list";
}

TEST(LeaseScope, OnceAllAreSharedAScopeStartsOnTheConnectionWithNothingInFlight) {
  // Two shared connections, each carrying a scope: the first one's with a long statement in
  // flight, the second one's between statements. A third scope's statement that went behind the
  // long one would wait for it (with durable commits: for its commit to reach the disk).
  db::PoolOptions opts;
  opts.max_shared = 2;
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL(), opts).value();
  std::atomic<std::int64_t> busy_pid{0};
  std::atomic<std::int64_t> idle_pid{0};
  std::atomic<bool> sleep_done{false};
  std::atomic<bool> release{false};
  auto hold = [&] {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!release.load() && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread busy([&] {
    db::LeaseScope scope;
    busy_pid = BackendPid(*pool);
    while (idle_pid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(pool->Exec(Context::Background(), kSleep, {std::int64_t{1500}}).ok());
    sleep_done = true;
    hold();
  });
  while (busy_pid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread idle([&] {
    db::LeaseScope scope;
    idle_pid = BackendPid(*pool);
    hold();
  });
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (idle_pid.load() == 0 && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    pqxx::connection c(testsupport::TestDatabaseURL());
    const std::string running =
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
        "'%pg_sleep%' AND pid = " +
        std::to_string(busy_pid.load());
    while (pqxx::nontransaction(c).exec1(running)[0].as<long>() == 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::int64_t third_pid = 0;
  bool waited = false;
  {
    db::LeaseScope scope;
    third_pid = BackendPid(*pool);
    waited = sleep_done.load();
  }
  release = true;
  busy.join();
  idle.join();
  EXPECT_NE(busy_pid.load(), idle_pid.load());
  EXPECT_EQ(third_pid, idle_pid.load()) << "the scope went to the connection with one in flight";
  EXPECT_FALSE(waited) << "the scope's statement waited for another scope's";
  EXPECT_EQ(pool->Stats().opened_total, 2u);
}

TEST(LeaseScope, ASteadyFloodWithGapsInItsIntakeRunsOnTheWarmUpsSessionsAndOpensNoOther) {
  // Tasks of three statements, as a message's award is, from more threads than there are shared
  // connections, each thread pausing now and then so that single connections are left without a
  // scope: gaps of that kind are what made a pool of one connection per statement open and
  // close sessions all the time. The warm-up is the flood's own first tasks.
  const std::string app = "sharedtest_flood_" + std::to_string(testsupport::UniqueGuildID());
  db::PoolOptions opts;
  opts.max_shared = 12;  // more than the idle limit
  auto pool = db::Pool::Create(URLWithApp(app), opts).value();
  constexpr int kThreads = 48;
  constexpr int kTasks = 120;
  constexpr int kWarmUpTasks = 20 * kThreads;
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::atomic<bool> warm_up_over{false};
  std::mutex pids_mu;
  std::set<std::int64_t> warm_pids, flood_pids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        const bool warm = !warm_up_over.load();
        {
          db::LeaseScope scope;
          const std::int64_t pid = BackendPid(*pool);
          if (!pool->Exec(Context::Background(), kDivide, {std::int64_t{4}}).ok()) ++failures;
          if (BackendPid(*pool) != pid || pid < 0) ++failures;
          std::lock_guard<std::mutex> lock(pids_mu);
          (warm ? warm_pids : flood_pids).insert(pid);
        }
        ++done;
        if ((t + i) % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  while (done.load() < kWarmUpTasks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const db::PoolStats warm = pool->Stats();
  warm_up_over = true;
  for (auto& t : threads) t.join();
  const db::PoolStats after =
      AwaitStats(*pool, [](const db::PoolStats& s) { return s.shared == 0 && s.in_use == 0; });

  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(warm.opened_total, 12u);
  EXPECT_EQ(after.opened_total, warm.opened_total) << "sessions opened after the warm-up";
  for (std::int64_t pid : flood_pids) {
    EXPECT_TRUE(warm_pids.contains(pid)) << "the flood ran on a session the warm-up did not open";
  }
  // Once no scope has run for a while, the pool's idle limit applies again.
  EXPECT_EQ(after.in_use, 0u);
  EXPECT_EQ(after.shared, 0u);
  EXPECT_EQ(after.open, 10u);
  // Closed sessions leave the server a moment after the pool closed them.
  long sessions = ServerSessions(app);
  for (const auto give_up = Clock::now() + std::chrono::seconds(5);
       sessions > 10 && Clock::now() < give_up; sessions = ServerSessions(app)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sessions, 10);
}

TEST(LeaseScope, APauseShorterThanTheLingerKeepsTheSharedSetAndALongerOneGivesItBack) {
  // More shared connections than the idle limit. Every burst holds all its scopes open together,
  // so that the set grows to its limit; between bursts no scope runs at all.
  db::PoolOptions opts;
  opts.max_shared = 12;
  opts.shared_linger = std::chrono::seconds(2);
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL(), opts).value();
  auto burst = [&pool] {
    constexpr int kScopes = 12;
    std::atomic<int> holding{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kScopes; ++i) {
      threads.emplace_back([&] {
        db::LeaseScope scope;
        EXPECT_GT(BackendPid(*pool), 0);
        ++holding;
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (holding.load() < kScopes && Clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  burst();
  ASSERT_EQ(pool->Stats().opened_total, 12u);
  for (int pause = 0; pause < 3; ++pause) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const db::PoolStats s = pool->Stats();
    EXPECT_EQ(s.shared, 12u) << "the set went back to the pool during a short pause";
    EXPECT_EQ(s.open, 12u);
    burst();
  }
  EXPECT_EQ(pool->Stats().opened_total, 12u) << "a short pause cost sessions";
  const db::PoolStats quiet =
      AwaitStats(*pool, [](const db::PoolStats& s) { return s.shared == 0 && s.in_use == 0; });
  EXPECT_EQ(quiet.shared, 0u);
  EXPECT_EQ(quiet.open, 10u);
  EXPECT_EQ(quiet.idle, 10u);
  EXPECT_EQ(quiet.in_use, 0u);
}

TEST(SharedConnection, ConcurrentAwardsOfTheSameMembersStayExactOnOneConnection) {
  // Every statement of every task on one connection, the awards of each member in the order
  // the member lock lets them through: each message must see the previous one's outcome.
  db::PoolOptions opts;
  opts.max_shared = 1;
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL(), opts).value();
  auto levels = levelrepo::NewRepo(pool);
  auto settings = settingsrepo::NewRepo(pool);
  const std::int64_t guild = testsupport::UniqueGuildID();
  ASSERT_TRUE(settings->SetLevelSystemEnabled(Context::Background(), guild, true).ok());
  // One XP per message (a draw of 0 for the 1 to 3), so that the totals are exact.
  auto svc =
      services::level::NewWithDraw(levels, settings, [](std::int64_t) { return std::int64_t{0}; });

  constexpr int kThreads = 32;
  constexpr int kMembers = 8;
  constexpr int kMessagesPerThread = 30;  // 32 * 30 / 8 = 120 per member: one level-up each
  std::atomic<int> failures{0};
  std::atomic<int> level_ups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessagesPerThread; ++i) {
        db::LeaseScope scope;
        auto r = svc->HandleMessage(Context::Background(), guild, 1 + (t + i) % kMembers);
        if (!r.ok()) ++failures;
        if (r.ok() && r->LeveledUp) ++level_ups;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The awards' event thread still holds the connection; the reads below take another.
  EXPECT_EQ(pool->Stats().opened_total, 1u);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(level_ups.load(), kMembers);
  for (int m = 1; m <= kMembers; ++m) {
    auto stored = levels->GetLevel(Context::Background(), guild, m);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->Level, 1) << "member " << m;
    EXPECT_EQ(stored->XP, 20) << "member " << m << ": an award was lost or applied twice";
  }
}

TEST(SharedConnection, AFailingStatementFailsAloneAmongStatementsInFlightWithIt) {
  db::PoolOptions opts;
  opts.max_shared = 1;
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL(), opts).value();
  // Cases by their divisor: 0 fails on the server, a missing table fails at preparing.
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        db::LeaseScope scope;
        const int pick = (t + i) % 4;
        if (pick == 3) {
          auto r = pool->Exec(Context::Background(), kMissing, {});
          if (r.ok() || r.error().kind() != common::ErrorKind::kOther ||
              r.error().message().find("sharedtest_no_such_table") == std::string::npos) {
            ++wrong;
          }
          continue;
        }
        const std::int64_t divisor = pick;  // 0, 1 or 2
        auto row = pool->QueryRow(Context::Background(), kDivide, {divisor});
        if (divisor == 0) {
          if (row.ok() || row.error().kind() != common::ErrorKind::kOther ||
              row.error().message().find("division by zero") == std::string::npos) {
            ++wrong;
          }
        } else if (!row.ok() || !row->has_value() || *(*row)->Int64(0) != 100 / divisor) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pool->Stats().opened_total, 1u) << "an SQL error is no reason to drop a connection";
}

TEST(SharedConnection, ALostConnectionFailsOnlyItsStatementsInFlightAndThePoolRecovers) {
  db::PoolOptions opts;
  opts.max_shared = 1;
  auto pool = db::Pool::Create(testsupport::TestDatabaseURL(), opts).value();
  // A statement on a connection of its own, which the loss must not touch.
  std::thread alone(
      [&] { EXPECT_TRUE(pool->Exec(Context::Background(), kSleep, {std::int64_t{1800}}).ok()); });
  ASSERT_EQ(AwaitStats(*pool, [](const db::PoolStats& s) { return s.in_use == 1; }).in_use, 1u);

  // Statements queued one behind the other on the shared connection; the connection ends while
  // the first of them runs.
  constexpr int kThreads = 4;
  std::atomic<std::int64_t> shared_pid{0};
  std::atomic<int> ready{0};
  std::atomic<int> lost{0};
  std::atomic<int> other_kind{0};
  std::atomic<int> recovered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      db::LeaseScope scope;
      const std::int64_t pid = BackendPid(*pool);
      shared_pid = pid;
      ++ready;
      // All first statements are back before any sleep is sent.
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (ready.load() < kThreads && Clock::now() < give_up) std::this_thread::yield();
      auto r = pool->Exec(Context::Background(), kSleep, {std::int64_t{1000}});
      if (!r.ok() && r.error().kind() == common::ErrorKind::kUnavailable) ++lost;
      if (!r.ok() && r.error().kind() != common::ErrorKind::kUnavailable) ++other_kind;
      const std::int64_t fresh = BackendPid(*pool);
      if (fresh > 0 && fresh != pid) ++recovered;
    });
  }
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (ready.load() < kThreads && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ready.load(), kThreads);
  // The first sleep runs on the server; the others, sent right after their thread's first
  // statement came back, are queued behind it well within this margin.
  {
    pqxx::connection c(testsupport::TestDatabaseURL());
    const std::string running =
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
        "'%pg_sleep%' AND pid = " +
        std::to_string(shared_pid.load());
    while (pqxx::nontransaction(c).exec1(running)[0].as<long>() == 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testsupport::ExecSQL("SELECT pg_terminate_backend(" + std::to_string(shared_pid.load()) + ")");
  for (auto& t : threads) t.join();
  alone.join();
  EXPECT_EQ(lost.load(), kThreads) << "a statement behind the lost one did not fail as lost";
  EXPECT_EQ(other_kind.load(), 0);
  EXPECT_EQ(recovered.load(), kThreads);
  const db::PoolStats s = pool->Stats();
  EXPECT_EQ(s.in_use, 0u);
  EXPECT_EQ(s.opened_total, 3u) << "the lone one, the shared one and its replacement";
  EXPECT_EQ(s.open, 2u);
}

}  // namespace
