// The pool's connection budget from the connection string: a flood of awards on the event
// threads and the blocking reads of commands share pool_max_conns, and neither starves the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "db/db.hpp"
#include "support/pg.hpp"

namespace {

using namespace std::chrono_literals;

constexpr db::Statement kAward{"budgettest_award",
                               "INSERT INTO budgettest_xp (k, n) VALUES ($1, 1) ON CONFLICT (k) "
                               "DO UPDATE SET n = budgettest_xp.n + 1"};
constexpr db::Statement kRank{"budgettest_rank", "SELECT n FROM budgettest_xp WHERE k = $1"};

long Sessions(pqxx::connection& c, const std::string& app) {
  pqxx::nontransaction w(c);
  return w
      .exec1("SELECT count(*) FROM pg_stat_activity WHERE application_name = " + w.quote(app))[0]
      .as<long>();
}

TEST(PoolBudget, AFloodNeverHoldsMoreThanPoolMaxConnsLosesNothingAndReadsStillAnswer) {
  testsupport::ExecSQL(
      "SELECT pg_advisory_xact_lock(727102); CREATE TABLE IF NOT EXISTS budgettest_xp ("
      "k bigint PRIMARY KEY, n bigint NOT NULL)");
  const std::string app = "budgettest_" + std::to_string(testsupport::UniqueGuildID());
  std::string url = testsupport::TestDatabaseURL();
  url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("application_name=") + app +
         "&pool_max_conns=8";
  auto created = db::Pool::Create(url);
  ASSERT_TRUE(created.ok()) << created.error().message();
  std::shared_ptr<db::Pool> pool = std::move(created).value();

  constexpr std::size_t kMessages = 50000, kMembers = 500;
  // Keys of this run alone: a unique id's low digits, then room for the members.
  const std::int64_t base = testsupport::UniqueGuildID() % 1000000000 * 1000;
  std::atomic<bool> flooding{true};
  std::atomic<long> most{0};
  std::thread sampler([&] {
    pqxx::connection c(testsupport::TestDatabaseURL());
    while (flooding) {
      most = std::max(most.load(), Sessions(c, app));
      std::this_thread::sleep_for(2ms);
    }
  });
  // /rank's read meanwhile: the blocking path, with the three seconds of a command's answer.
  std::atomic<int> reads{0}, failed_reads{0};
  std::thread ranker([&] {
    while (flooding) {
      auto r = pool->QueryRow(common::Context::Background().WithTimeout(3s), kRank, {base});
      (r.ok() ? reads : failed_reads)++;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0, failed = 0;
  for (std::size_t n = 0; n < kMessages; ++n) {
    pool->Submit(kAward, {base + static_cast<std::int64_t>(n % kMembers)},
                 [&](db::Result<std::vector<db::Row>> r) {
                   std::lock_guard<std::mutex> lock(mu);
                   ++done;
                   if (!r.ok()) ++failed;
                   cv.notify_all();
                 });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 120s, [&] { return done == kMessages; })) << done;
  }
  flooding = false;
  sampler.join();
  ranker.join();
  EXPECT_EQ(failed, 0u);
  EXPECT_LE(most.load(), 8);
  EXPECT_GT(most.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(failed_reads.load(), 0);
  auto total = pool->QueryRow(common::Context::Background(),
                              db::Statement{"budgettest_total",
                                            "SELECT sum(n)::bigint FROM budgettest_xp WHERE k >= "
                                            "$1 AND k < $1 + 1000"},
                              {base});
  ASSERT_TRUE(total.ok() && total->has_value());
  EXPECT_EQ(*(*total)->Int64(0), static_cast<std::int64_t>(kMessages));
  pool->Close();
}

}  // namespace
