#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "db/shard_lock.hpp"
#include "support/pg.hpp"

namespace {

using namespace std::chrono_literals;

// An application id of this test alone, so that no bot of another test holds its locks.
std::string AppID(int n) {
  return std::to_string(1200000000000000000LL + testsupport::UniqueGuildID() % 1000000 * 16 + n);
}

std::unique_ptr<db::ShardLock> MustTake(
    const std::string& app, std::vector<int> shards, db::ShardLock::LostFn lost = [](int) {}) {
  auto lock = db::ShardLock::Take(testsupport::TestDatabaseURL(), app, std::move(shards), lost);
  EXPECT_TRUE(lock.ok()) << lock.error().message();
  return lock.ok() ? std::move(lock).value() : nullptr;
}

// The server process that holds the application's lock on `shard`, if any.
std::optional<int> Holder(const std::string& app, int shard) {
  pqxx::connection c(testsupport::TestDatabaseURL());
  pqxx::nontransaction w(c);
  const auto key = static_cast<std::uint32_t>(db::ShardLock::AppKey(app));
  auto rows = w.exec(
      "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
      "objsubid = 2 AND classid = " +
      std::to_string(key) + " AND objid = " + std::to_string(static_cast<std::uint32_t>(shard)));
  if (rows.empty()) return std::nullopt;
  return rows[0][0].as<int>();
}

TEST(ShardLock, AShardHeldElsewhereIsRefusedByNameAndOtherShardsAndAppsAreNot) {
  const std::string app = AppID(0), other_app = AppID(1);
  auto first = MustTake(app, {0, 1});
  ASSERT_NE(first, nullptr);
  struct Case {
    std::vector<int> shards;
    std::string error;  // "" when it is taken
  };
  const std::vector<Case> cases = {
      {{1, 2}, "shard 1 is already run by another process on this database"},
      {{0}, "shard 0 is already run by another process on this database"},
      {{}, "shard 0 is already run by another process on this database"},
      {{2, 3}, ""},
  };
  std::vector<std::unique_ptr<db::ShardLock>> kept;
  for (const Case& c : cases) {
    auto lock = db::ShardLock::Take(testsupport::TestDatabaseURL(), app, c.shards, [](int) {});
    if (c.error.empty()) {
      ASSERT_TRUE(lock.ok()) << lock.error().message();
      kept.push_back(std::move(lock).value());
      continue;
    }
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message(), c.error);
  }
  // Another application's shards are its own; a process running every shard excludes the rest.
  auto every = MustTake(other_app, {});
  ASSERT_NE(every, nullptr);
  auto refused = db::ShardLock::Take(testsupport::TestDatabaseURL(), other_app, {5}, [](int) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "shard 5 is already run by another process on this database (one that runs every "
            "shard)");
  // Released with the lock's connection.
  first.reset();
  EXPECT_NE(MustTake(app, {0, 1}), nullptr);
}

TEST(ShardLock, ALostConnectionIsRetakenOrTheShardTakenMeanwhileIsGivenUp) {
  const std::string app = AppID(2);
  std::mutex mu;
  std::vector<int> lost;
  auto lock = MustTake(app, {0, 1}, [&](int shard) {
    std::lock_guard<std::mutex> l(mu);
    lost.push_back(shard);
  });
  ASSERT_NE(lock, nullptr);
  auto wait_for = [](auto done) {
    for (int n = 0; n < 300 && !done(); ++n) std::this_thread::sleep_for(50ms);
    return done();
  };
  const std::optional<int> before = Holder(app, 0);
  ASSERT_TRUE(before);
  testsupport::ExecSQL("SELECT pg_terminate_backend(" + std::to_string(*before) + ", 5000)");
  ASSERT_TRUE(wait_for([&] {
    auto now = Holder(app, 0);
    return now && *now != *before && Holder(app, 1) == now;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(lost.empty());
  }

  // Lost again, and another session takes shard 1 before the lock's connection is back.
  pqxx::connection rival(testsupport::TestDatabaseURL());
  pqxx::nontransaction w(rival);
  // In one statement, so that the rival is first: the lock's connection needs a round trip to
  // the server after noticing the loss. Bounded, should it be second after all.
  w.exec("SET statement_timeout = '10s'");
  w.exec("SELECT pg_terminate_backend(" + std::to_string(*Holder(app, 0)) +
         ", 5000), pg_advisory_lock(" + std::to_string(db::ShardLock::AppKey(app)) + ", 1)");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> l(mu);
    return !lost.empty();
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(lost, std::vector<int>{1});
  }
  EXPECT_EQ(lock->shards(), std::vector<int>{0});
  EXPECT_TRUE(wait_for([&] { return Holder(app, 0).has_value(); }));
}

}  // namespace
