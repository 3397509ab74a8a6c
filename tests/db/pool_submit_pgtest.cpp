// Statements run by Pool::Submit on the pool's event threads: outcomes handed to completions
// exactly once, errors confined to their statement, lost connections and a server that is down,
// closing with statements in flight, completions that submit more, and connection reuse beside
// the blocking path.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "db/db.hpp"
#include "support/pg.hpp"
#include "support/pg_cluster.hpp"

namespace {

using common::Context;
using common::ErrorKind;
using common::Result;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<db::Row>;
using namespace std::chrono_literals;

constexpr db::Statement kRow{
    "submittest_row",
    "SELECT $1::bigint, $2::boolean, $3::text, $4::text FROM generate_series(1, $5::int)"};
constexpr db::Statement kUpsert{"submittest_upsert",
                                "INSERT INTO submittest_counter (k, n) VALUES ($1, 1) ON CONFLICT "
                                "(k) DO UPDATE SET n = submittest_counter.n + 1 RETURNING n"};
constexpr db::Statement kBumpA{"submittest_bump_a",
                               "UPDATE submittest_counter SET a = a + 1 WHERE k = $1 RETURNING a"};
constexpr db::Statement kBumpB{"submittest_bump_b",
                               "UPDATE submittest_counter SET b = b + 1 WHERE k = $1 RETURNING b"};
constexpr db::Statement kCounter{"submittest_counter",
                                 "SELECT n, a, b FROM submittest_counter WHERE k = $1"};
constexpr db::Statement kInsert{"submittest_insert",
                                "INSERT INTO submittest_counter (k, n) VALUES ($1, 0)"};
constexpr db::Statement kDivide{"submittest_divide", "SELECT 100 / $1::bigint"};
constexpr db::Statement kMissing{"submittest_missing", "SELECT * FROM submittest_no_such_table"};
constexpr db::Statement kLate{"submittest_late", "SELECT count(*) FROM submittest_late"};
constexpr db::Statement kBackend{"submittest_backend", "SELECT pg_backend_pid()"};
constexpr db::Statement kSleepPid{"submittest_sleep_pid",
                                  "SELECT pg_backend_pid() FROM pg_sleep($1::float8 / 1000)"};
constexpr db::Statement kEcho{"submittest_echo", "SELECT $1::bigint, pg_backend_pid()"};
constexpr db::Statement kEchoToo{"submittest_echo_too", "SELECT $1::bigint + 1"};

// The counters the writing tests share; keys from UniqueGuildID keep the tests apart. Test
// programs run in parallel, so creation is serialised by a transaction-scoped advisory lock.
void CreateCounterTable() {
  testsupport::ExecSQL(
      "SELECT pg_advisory_xact_lock(727101); CREATE TABLE IF NOT EXISTS submittest_counter ("
      "k bigint PRIMARY KEY, n bigint NOT NULL, a bigint NOT NULL DEFAULT 0, "
      "b bigint NOT NULL DEFAULT 0)");
}

std::string URLWithApp(const std::string& url, const std::string& app) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "application_name=" + app;
}

std::string UniqueApp(const char* what) {
  return std::string("submittest_") + what + "_" + std::to_string(testsupport::UniqueGuildID());
}

std::shared_ptr<db::Pool> MakePool(const std::string& url, db::PoolOptions opts = {}) {
  auto pool = db::Pool::Create(url, opts);
  if (!pool.ok()) {
    ADD_FAILURE() << pool.error().message();
    return nullptr;
  }
  return std::move(pool).value();
}

// The outcomes of submitted statements by index: how often each completion ran, what the first
// run got, and on which thread.
class Outcomes {
 public:
  explicit Outcomes(std::size_t n) : calls_(n, 0), results_(n), threads_(n) {}

  db::Completion For(std::size_t i) {
    return [this, i](Result<Rows> r) { Record(i, std::move(r)); };
  }

  void Record(std::size_t i, Result<Rows> r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (++calls_[i] == 1) {
      results_[i].emplace(std::move(r));
      threads_[i] = std::this_thread::get_id();
      ++done_;
    }
    cv_.notify_all();
  }

  // Waits (bounded) until every completion has run; false if some never did.
  bool AwaitAll(Clock::duration limit = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_ == calls_.size(); });
  }
  std::size_t Done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  // Completions that ran more than once.
  std::size_t Repeated() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [](int c) { return c > 1; }));
  }
  // Read once AwaitAll returned true.
  const Result<Rows>& At(std::size_t i) const { return *results_[i]; }
  std::thread::id ThreadOf(std::size_t i) const { return threads_[i]; }
  std::size_t size() const { return calls_.size(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> calls_;
  std::vector<std::optional<Result<Rows>>> results_;
  std::vector<std::thread::id> threads_;
  std::size_t done_ = 0;
};

// The single value of a one-row, one-column outcome, or a description of what came instead.
std::string Single(const Result<Rows>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  if (r->size() != 1) return std::to_string(r->size()) + " rows";
  auto v = r->front().NullableText(0);
  if (!v.ok()) return "error: " + v.error().message();
  return v->value_or("NULL");
}

// Waits (bounded) until the pool's figures satisfy `ready`; the figures at the end.
template <typename Pred>
db::PoolStats AwaitStats(db::Pool& pool, Pred ready) {
  const auto give_up = Clock::now() + 10s;
  db::PoolStats s = pool.Stats();
  while (!ready(s) && Clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
    s = pool.Stats();
  }
  return s;
}

std::set<std::int64_t> ServerPids(const std::string& app, const char* extra = "") {
  pqxx::connection c(testsupport::TestDatabaseURL());
  pqxx::nontransaction w(c);
  std::set<std::int64_t> pids;
  for (const auto& row : w.exec(
           "SELECT pid FROM pg_stat_activity WHERE application_name = " + w.quote(app) + extra)) {
    pids.insert(row[0].as<std::int64_t>());
  }
  return pids;
}

TEST(Submit, EachCompletionRunsOnceWithTheRowsOfItsOwnParameters) {
  struct Case {
    const char* what;
    std::vector<db::Value> params;
    std::vector<std::optional<std::string>> row;  // every row the same
    int rows;
  };
  const std::vector<Case> cases = {
      {"least int64, true, empty text, NULL",
       {std::numeric_limits<std::int64_t>::min(), true, std::string(), std::monostate{},
        std::int64_t{1}},
       {"-9223372036854775808", "t", "", std::nullopt},
       1},
      {"greatest int64, false, quotes and non-ASCII",
       {std::numeric_limits<std::int64_t>::max(), false,
        std::string("it's \"quoted\"; $1 \\ \xc3\xbc\xe2\x82\xac"), std::string("x"),
        std::int64_t{3}},
       {"9223372036854775807", "f", "it's \"quoted\"; $1 \\ \xc3\xbc\xe2\x82\xac", "x"},
       3},
      {"all NULL",
       {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::int64_t{2}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       2},
      {"no rows",
       {std::int64_t{0}, true, std::string("y"), std::string("z"), std::int64_t{0}},
       {},
       0},
  };
  auto pool = MakePool(testsupport::TestDatabaseURL());
  ASSERT_TRUE(pool);
  // Many of each at once from several threads, so that they share connections and rounds.
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 400;
  Outcomes out(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        const std::size_t n = t * kPerThread + i;
        pool->Submit(kRow, cases[n % cases.size()].params, out.For(n));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(out.AwaitAll()) << out.Done() << " of " << out.size() << " completed";
  std::size_t wrong = 0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    const Case& c = cases[n % cases.size()];
    const Result<Rows>& r = out.At(n);
    if (!r.ok()) {
      ADD_FAILURE() << c.what << ": " << r.error().message();
      ++wrong;
      continue;
    }
    bool same = r->size() == static_cast<std::size_t>(c.rows);
    for (const db::Row& row : *r) {
      same = same && row.size() == c.row.size();
      for (std::size_t col = 0; same && col < c.row.size(); ++col) {
        auto v = row.NullableText(col);
        same = v.ok() && *v == c.row[col];
      }
    }
    if (!same && ++wrong <= 5) ADD_FAILURE() << c.what << ": statement " << n << " got other rows";
  }
  EXPECT_EQ(wrong, 0u);
  pool->Close();  // after this no completion can run any more
  EXPECT_EQ(out.Repeated(), 0u);
}

TEST(Submit, WritesLandOnceEach) {
  CreateCounterTable();
  auto pool = MakePool(testsupport::TestDatabaseURL());
  ASSERT_TRUE(pool);
  constexpr std::size_t kKeys = 20;
  constexpr std::size_t kPerKey = 50;
  const std::int64_t base = testsupport::UniqueGuildID();
  Outcomes out(kKeys * kPerKey);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t n = t; n < out.size(); n += 4) {
        pool->Submit(kUpsert, {base + static_cast<std::int64_t>(n % kKeys)}, out.For(n));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(out.AwaitAll());
  // Every increment of a key saw a count of its own: none was lost or applied twice.
  std::vector<std::set<std::string>> seen(kKeys);
  for (std::size_t n = 0; n < out.size(); ++n) {
    ASSERT_TRUE(out.At(n).ok()) << out.At(n).error().message();
    seen[n % kKeys].insert(Single(out.At(n)));
  }
  for (std::size_t k = 0; k < kKeys; ++k) {
    EXPECT_EQ(seen[k].size(), kPerKey) << "key " << k;
    auto row = pool->QueryRow(Context::Background(), kCounter, {base + std::int64_t(k)});
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ(*(*row)->Int64(0), std::int64_t{kPerKey}) << "key " << k;
  }
}

TEST(Submit, AFailingStatementFailsAloneWithTheServersReason) {
  CreateCounterTable();
  const std::int64_t taken = testsupport::UniqueGuildID();
  testsupport::ExecSQL("INSERT INTO submittest_counter (k, n) VALUES (" + std::to_string(taken) +
                       ", 0)");
  struct Case {
    const char* what;
    db::Statement stmt;
    std::vector<db::Value> params;
    const char* want;  // the value, or a part of the server's error text
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a good one", kDivide, {std::int64_t{4}}, "25", false},
      {"division by zero", kDivide, {std::int64_t{0}}, "division by zero", true},
      {"a parameter that does not convert",
       kDivide,
       {std::string("four")},
       "invalid input syntax for type bigint",
       true},
      {"a missing table, failing at its prepare", kMissing, {}, "submittest_no_such_table", true},
      {"a unique violation", kInsert, {taken}, "duplicate key value", true},
      {"another good one", kDivide, {std::int64_t{-50}}, "-2", false},
  };
  // One connection: every statement is in flight on it with the others.
  db::PoolOptions opts;
  opts.event_threads = 1;
  opts.max_shared = 1;
  auto pool = MakePool(testsupport::TestDatabaseURL(), opts);
  ASSERT_TRUE(pool);
  constexpr std::size_t kRounds = 40;
  Outcomes out(kRounds * cases.size());
  for (std::size_t n = 0; n < out.size(); ++n) {
    const Case& c = cases[n % cases.size()];
    pool->Submit(c.stmt, c.params, out.For(n));
  }
  ASSERT_TRUE(out.AwaitAll());
  std::size_t wrong = 0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    const Case& c = cases[n % cases.size()];
    const Result<Rows>& r = out.At(n);
    const bool right = c.fails ? !r.ok() && r.error().kind() == ErrorKind::kOther &&
                                     r.error().message().find(c.want) != std::string::npos
                               : Single(r) == c.want;
    if (!right && ++wrong <= 6) {
      ADD_FAILURE() << c.what << " (statement " << n << ") got " << Single(r)
                    << (r.ok() || r.error().kind() == ErrorKind::kOther ? "" : " (not kOther)");
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(pool->Stats().opened_total, 1u) << "an SQL error is no reason to drop a connection";
}

TEST(Submit, AStatementWhosePrepareFailedIsPreparedAgainOnItsNextUse) {
  testsupport::ExecSQL("DROP TABLE IF EXISTS submittest_late");
  db::PoolOptions opts;
  opts.event_threads = 1;
  opts.max_shared = 1;
  opts.submit_linger = 100ms;
  auto pool = MakePool(testsupport::TestDatabaseURL(), opts);
  ASSERT_TRUE(pool);
  auto run = [&pool](const db::Statement& stmt) {
    Outcomes out(1);
    pool->Submit(stmt, {}, out.For(0));
    EXPECT_TRUE(out.AwaitAll());
    return Single(out.At(0));
  };
  EXPECT_NE(run(kLate).find("submittest_late"), std::string::npos);
  testsupport::ExecSQL("CREATE TABLE submittest_late (x int)");
  EXPECT_EQ(run(kLate), "0");
  // And on the blocking path, on the same connection once the event thread gave it back.
  testsupport::ExecSQL("INSERT INTO submittest_late VALUES (1)");
  AwaitStats(*pool, [](const db::PoolStats& s) { return s.submitted == 0; });
  auto row = pool->QueryRow(Context::Background(), kLate, {});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(*(*row)->Int64(0), 1);
  EXPECT_EQ(pool->Stats().opened_total, 1u);
  testsupport::ExecSQL("DROP TABLE submittest_late");
}

// With a key, statements submitted from outside go to the event thread the key picks; without
// one, to each thread in turn. An inner scope's key holds until it ends.
TEST(Submit, AnAffinityKeyPicksOneEventThreadForEveryStatementSubmittedUnderIt) {
  db::PoolOptions opts;
  opts.event_threads = 2;
  auto pool = MakePool(testsupport::TestDatabaseURL(), opts);
  ASSERT_TRUE(pool);
  constexpr std::size_t kEach = 16;
  // Index n: key n % 4 (0 to 2 under a scope; 3 without one).
  Outcomes out(4 * kEach);
  for (std::size_t i = 0; i < kEach; ++i) {
    const db::SubmitAffinity zero(0);
    pool->Submit(kBackend, {}, out.For(4 * i));
    {
      const db::SubmitAffinity one(1);
      pool->Submit(kBackend, {}, out.For(4 * i + 1));
    }
    {
      const db::SubmitAffinity two(2);
      pool->Submit(kBackend, {}, out.For(4 * i + 2));
    }
  }
  for (std::size_t i = 0; i < kEach; ++i) pool->Submit(kBackend, {}, out.For(4 * i + 3));
  ASSERT_TRUE(out.AwaitAll());
  std::array<std::set<std::thread::id>, 4> threads;
  for (std::size_t n = 0; n < out.size(); ++n) {
    ASSERT_TRUE(out.At(n).ok()) << Single(out.At(n));
    threads[n % 4].insert(out.ThreadOf(n));
  }
  EXPECT_EQ(threads[0].size(), 1u);
  EXPECT_EQ(threads[1].size(), 1u);
  EXPECT_NE(*threads[0].begin(), *threads[1].begin()) << "keys 0 and 1 on one thread";
  EXPECT_EQ(threads[2], threads[0]) << "key 2 and key 0 pick the same of two threads";
  EXPECT_EQ(threads[3].size(), 2u) << "without a key, the threads take turns";
  pool->Close();
}

TEST(Submit, AConnectionEndedByTheServerFailsOnlyItsStatementsInFlight) {
  // Two event threads, one connection each, both with sleeps queued on them; the server ends one
  // of the two sessions while its first sleep runs.
  const std::string app = UniqueApp("kill");
  db::PoolOptions opts;
  opts.event_threads = 2;
  opts.max_shared = 2;
  auto pool = MakePool(URLWithApp(testsupport::TestDatabaseURL(), app), opts);
  ASSERT_TRUE(pool);
  constexpr std::size_t kSleeps = 8;
  Outcomes out(kSleeps);
  for (std::size_t n = 0; n < kSleeps; ++n) {
    pool->Submit(kSleepPid, {std::int64_t{400}}, out.For(n));
  }
  const auto give_up = Clock::now() + 10s;
  std::set<std::int64_t> sleeping;
  while (sleeping.size() < 2 && Clock::now() < give_up) {
    sleeping = ServerPids(app, " AND state = 'active' AND query LIKE '%pg_sleep%'");
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(sleeping.size(), 2u) << "both connections should have a sleep running";
  const std::int64_t killed = *sleeping.begin();
  const std::int64_t spared = *sleeping.rbegin();
  testsupport::ExecSQL("SELECT pg_terminate_backend(" + std::to_string(killed) + ")");
  ASSERT_TRUE(out.AwaitAll());

  std::size_t lost = 0, ran = 0;
  for (std::size_t n = 0; n < kSleeps; ++n) {
    const Result<Rows>& r = out.At(n);
    if (r.ok()) {
      ++ran;
      EXPECT_EQ(Single(r), std::to_string(spared)) << "statement " << n;
    } else {
      ++lost;
      EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << r.error().message();
    }
  }
  EXPECT_GT(lost, 0u);
  EXPECT_GT(ran, 0u) << "the other connection's statements failed with the lost one";

  // Later statements go to a fresh connection in place of the lost one.
  Outcomes after(2 * kSleeps);
  for (std::size_t n = 0; n < after.size(); ++n) pool->Submit(kBackend, {}, after.For(n));
  ASSERT_TRUE(after.AwaitAll());
  for (std::size_t n = 0; n < after.size(); ++n) {
    EXPECT_TRUE(after.At(n).ok()) << Single(after.At(n));
    EXPECT_NE(Single(after.At(n)), std::to_string(killed));
  }
  EXPECT_EQ(pool->Stats().opened_total, 3u) << "the two first ones and the lost one's successor";
  pool->Close();
  EXPECT_EQ(out.Repeated() + after.Repeated(), 0u);
}

TEST(Submit, AServerThatIsDownGivesUnavailableWithoutThePasswordAndItsReturnIsServed) {
  testsupport::PrivateCluster cluster;
  ASSERT_TRUE(cluster.ok());
  // The server trusts local users, so a password in the string is accepted and not needed.
  constexpr const char* kPassword = "Sup3rSecretPw";
  std::string url = cluster.url();
  const std::size_t at = url.find('@');
  ASSERT_NE(at, std::string::npos);
  url.insert(at, std::string(":") + kPassword);
  auto pool = MakePool(url);
  ASSERT_TRUE(pool);
  auto submit_all = [&pool](std::size_t n) {
    auto out = std::make_unique<Outcomes>(n);
    for (std::size_t i = 0; i < n; ++i) pool->Submit(kBackend, {}, out->For(i));
    EXPECT_TRUE(out->AwaitAll());
    return out;
  };
  auto up = submit_all(4);
  for (std::size_t i = 0; i < up->size(); ++i) EXPECT_TRUE(up->At(i).ok()) << Single(up->At(i));

  ASSERT_TRUE(cluster.Halt());
  // The first ones may still meet the connection the server just ended, the later ones find no
  // server to connect to: unavailable either way.
  for (int batch = 0; batch < 3; ++batch) {
    auto down = submit_all(8);
    for (std::size_t i = 0; i < down->size(); ++i) {
      const Result<Rows>& r = down->At(i);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << r.error().message();
      EXPECT_EQ(r.error().message().find(kPassword), std::string::npos) << r.error().message();
    }
  }

  ASSERT_TRUE(cluster.Resume());
  auto back = submit_all(8);
  for (std::size_t i = 0; i < back->size(); ++i) {
    EXPECT_TRUE(back->At(i).ok()) << Single(back->At(i));
  }
}

TEST(Submit, OnAClosedPoolTheCompletionRunsAtOnceWithAnError) {
  auto pool = MakePool(testsupport::TestDatabaseURL());
  ASSERT_TRUE(pool);
  // Once before the event threads ever started, once after.
  for (bool started : {false, true}) {
    if (started) {
      pool = MakePool(testsupport::TestDatabaseURL());
      Outcomes warm(1);
      pool->Submit(kBackend, {}, warm.For(0));
      ASSERT_TRUE(warm.AwaitAll());
    }
    pool->Close();
    Outcomes out(1);
    pool->Submit(kBackend, {}, out.For(0));
    ASSERT_EQ(out.Done(), 1u) << "the completion did not run before Submit returned";
    EXPECT_EQ(out.ThreadOf(0), std::this_thread::get_id());
    ASSERT_FALSE(out.At(0).ok());
    EXPECT_EQ(out.At(0).error().kind(), ErrorKind::kOther);
    EXPECT_NE(out.At(0).error().message().find("closed"), std::string::npos);
  }
}

// A chain of three statements, each submitted by the completion of the one before, as an award
// is: an upsert, then two updates of the same row.
struct ChainCounts {
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  std::atomic<int> broken{0};  // a step failed
  std::atomic<int> moved{0};   // a step completed on another thread than the first one
};

struct Chain {
  db::Pool* pool;
  std::int64_t key;
  ChainCounts* counts;
  std::thread::id thread;  // of the first step's completion

  static void Start(db::Pool* pool, std::int64_t key, ChainCounts* counts) {
    ++counts->started;
    Next(std::make_shared<Chain>(Chain{pool, key, counts, {}}), kUpsert, 1);
  }

  static void Next(std::shared_ptr<Chain> c, const db::Statement& stmt, int step) {
    db::Pool* pool = c->pool;
    const std::int64_t key = c->key;
    pool->Submit(stmt, {key}, [c = std::move(c), step](Result<Rows> r) {
      if (step == 1) c->thread = std::this_thread::get_id();
      if (std::this_thread::get_id() != c->thread) ++c->counts->moved;
      if (!r.ok() || r->size() != 1) {
        ++c->counts->broken;
        ++c->counts->done;
      } else if (step == 3) {
        ++c->counts->done;
      } else {
        Next(c, step == 1 ? kBumpA : kBumpB, step + 1);
      }
    });
  }
};

TEST(Submit, ChainsOfCompletionsThatSubmitTheNextStatementAllComplete) {
  CreateCounterTable();
  auto pool = MakePool(testsupport::TestDatabaseURL());
  ASSERT_TRUE(pool);
  constexpr int kThreads = 32;
  constexpr int kChainsPerThread = 500;
  constexpr int kKeys = 64;
  const std::int64_t base = testsupport::UniqueGuildID();
  ChainCounts chains;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChainsPerThread; ++i) {
        Chain::Start(pool.get(), base + (t * kChainsPerThread + i) % kKeys, &chains);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto give_up = Clock::now() + 40s;
  while (chains.done.load() < kThreads * kChainsPerThread && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(chains.done.load(), kThreads * kChainsPerThread);
  EXPECT_EQ(chains.broken.load(), 0);
  EXPECT_EQ(chains.moved.load(), 0) << "a completion's statement completed on another thread";
  EXPECT_LE(pool->Stats().opened_total, 64u) << "more connections than max_shared";
  constexpr std::int64_t kPerKey = kThreads * kChainsPerThread / kKeys;
  for (int k = 0; k < kKeys; ++k) {
    auto row = pool->QueryRow(Context::Background(), kCounter, {base + k});
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ(*(*row)->Int64(0), kPerKey) << "key " << k;
    EXPECT_EQ(*(*row)->Int64(1), kPerKey) << "key " << k;
    EXPECT_EQ(*(*row)->Int64(2), kPerKey) << "key " << k;
  }
}

TEST(Submit, CloseWithStatementsAndChainsInFlightCompletesEachOnceAndReturns) {
  CreateCounterTable();
  auto pool = MakePool(testsupport::TestDatabaseURL());
  ASSERT_TRUE(pool);
  const std::int64_t base = testsupport::UniqueGuildID();
  // Sleeps that are surely in flight when the pool closes, chains whose next step is submitted
  // as it closes, and submitters still at work while it does.
  constexpr std::size_t kSleeps = 200;
  Outcomes sleeps(kSleeps);
  for (std::size_t n = 0; n < kSleeps; ++n) {
    pool->Submit(kSleepPid, {std::int64_t{300}}, sleeps.For(n));
  }
  constexpr int kSubmitters = 4;
  constexpr std::size_t kPerSubmitter = 2000;
  Outcomes submitted(kSubmitters * kPerSubmitter);
  ChainCounts chains;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSubmitters; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kPerSubmitter; ++i) {
        const std::size_t n = t * kPerSubmitter + i;
        pool->Submit(kDivide, {std::int64_t{5}}, submitted.For(n));
        if (i % 4 == 0) Chain::Start(pool.get(), base + static_cast<std::int64_t>(n % 16), &chains);
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  const auto give_up = Clock::now() + 10s;
  while (submitted.Done() < 200 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  pool->Close();
  for (auto& t : threads) t.join();
  // Every completion has run once Close returned, or (submitted after it) before Submit did.
  EXPECT_EQ(sleeps.Done(), kSleeps);
  EXPECT_EQ(submitted.Done(), submitted.size());
  EXPECT_EQ(chains.done.load(), chains.started.load());
  EXPECT_EQ(sleeps.Repeated() + submitted.Repeated(), 0u);
  EXPECT_EQ(chains.moved.load(), 0);
  std::size_t closed = 0;
  for (Outcomes* o : {&sleeps, &submitted}) {
    for (std::size_t n = 0; n < o->size(); ++n) {
      const Result<Rows>& r = o->At(n);
      if (r.ok()) continue;
      ++closed;
      EXPECT_NE(r.error().message().find("closed"), std::string::npos) << r.error().message();
    }
  }
  EXPECT_GT(closed, 0u) << "the sleeps were in flight";
  EXPECT_EQ(pool->Stats().submitted, 0u);
  EXPECT_EQ(pool->Stats().in_use, 0u);
}

TEST(Submit, ACompletionMayCloseThePoolOrDropItsLastReference) {
  // Closed from a completion, with other statements in flight on both event threads.
  auto pool = MakePool(testsupport::TestDatabaseURL());
  ASSERT_TRUE(pool);
  Outcomes closer(1);
  pool->Submit(kSleepPid, {std::int64_t{50}}, [&](Result<Rows> r) {
    pool->Close();
    closer.Record(0, std::move(r));
  });
  Outcomes others(20);
  for (std::size_t n = 0; n < others.size(); ++n) {
    pool->Submit(kSleepPid, {std::int64_t{300}}, others.For(n));
  }
  ASSERT_TRUE(closer.AwaitAll()) << "Close did not return inside the completion";
  EXPECT_TRUE(closer.At(0).ok()) << Single(closer.At(0));
  ASSERT_TRUE(others.AwaitAll());
  EXPECT_EQ(others.Repeated(), 0u);
  for (std::size_t n = 0; n < others.size(); ++n) {
    EXPECT_FALSE(others.At(n).ok()) << "statement " << n << " outlived the close";
  }
  Outcomes late(1);
  pool->Submit(kBackend, {}, late.For(0));
  ASSERT_EQ(late.Done(), 1u);
  EXPECT_FALSE(late.At(0).ok());

  // The last reference to the pool held by a completion: the pool closes on its event thread
  // when the completion is dropped.
  auto last = MakePool(testsupport::TestDatabaseURL());
  ASSERT_TRUE(last);
  std::weak_ptr<db::Pool> watch = last;
  Outcomes held(1);
  last->Submit(kSleepPid, {std::int64_t{100}},
               [p = last, &held](Result<Rows> r) { held.Record(0, std::move(r)); });
  last.reset();
  ASSERT_TRUE(held.AwaitAll());
  EXPECT_TRUE(held.At(0).ok()) << Single(held.At(0));
  const auto give_up = Clock::now() + 10s;
  while (!watch.expired() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

TEST(Submit, TheEventThreadsShareMaxSharedConnectionsBetweenThem) {
  struct Case {
    std::size_t max_shared;
    std::size_t event_threads;
  };
  for (const Case& c : {Case{1, 2}, Case{3, 2}, Case{5, 3}}) {
    SCOPED_TRACE("max_shared " + std::to_string(c.max_shared) + ", event_threads " +
                 std::to_string(c.event_threads));
    db::PoolOptions opts;
    opts.max_shared = c.max_shared;
    opts.event_threads = c.event_threads;
    auto pool = MakePool(testsupport::TestDatabaseURL(), opts);
    ASSERT_TRUE(pool);
    // Short sleeps that keep coming while the earlier ones run, so that every event thread
    // opens all the connections it may.
    Outcomes out(300);
    std::size_t most = 0;
    for (std::size_t n = 0; n < out.size(); ++n) {
      pool->Submit(kSleepPid, {std::int64_t{2}}, out.For(n));
      if (n % 5 == 4) {
        std::this_thread::sleep_for(1ms);
        most = std::max(most, pool->Stats().submitted);
      }
    }
    ASSERT_TRUE(out.AwaitAll());
    for (std::size_t n = 0; n < out.size(); ++n) ASSERT_TRUE(out.At(n).ok()) << Single(out.At(n));
    EXPECT_LE(most, c.max_shared);
    EXPECT_EQ(pool->Stats().opened_total, c.max_shared);
  }
}

// Placement: reads sent together share the server process that is awake already, and no read
// waits on a connection behind a write, whose commit may wait for the disk (here for a lock).
TEST(Submit, ReadsSentTogetherShareOneConnectionAndNoneQueuesBehindAWrite) {
  CreateCounterTable();
  const std::string app = UniqueApp("placement");
  db::PoolOptions opts;
  opts.event_threads = 1;
  opts.max_shared = 8;
  // Long enough for the held-up write to outlast the reads on a busy machine.
  auto pool = MakePool(
      URLWithApp(testsupport::TestDatabaseURL(), app) + "&options=-c%20statement_timeout%3D30000",
      opts);
  ASSERT_TRUE(pool);

  Outcomes reads(10);
  for (std::size_t n = 0; n < reads.size(); ++n) {
    pool->Submit(kEcho, {std::int64_t(n)}, reads.For(n));
  }
  ASSERT_TRUE(reads.AwaitAll());
  std::set<std::int64_t> pids;
  for (std::size_t n = 0; n < reads.size(); ++n) {
    ASSERT_TRUE(reads.At(n).ok()) << Single(reads.At(n));
    pids.insert(*reads.At(n)->front().Int64(1));
  }
  EXPECT_EQ(pids.size(), 1u) << "ten reads at once were spread over connections";

  // A write held up by a row lock of another session, then reads behind it.
  const std::int64_t key = testsupport::UniqueGuildID();
  testsupport::ExecSQL("INSERT INTO submittest_counter (k, n) VALUES (" + std::to_string(key) +
                       ", 0)");
  pqxx::connection locker(testsupport::TestDatabaseURL());
  pqxx::work hold(locker);
  hold.exec("SELECT 1 FROM submittest_counter WHERE k = " + std::to_string(key) + " FOR UPDATE");
  Outcomes write(1);
  pool->Submit(kUpsert, {key}, write.For(0));
  // The write is on its way before the reads come.
  const auto give_up = Clock::now() + 10s;
  while (ServerPids(app, " AND wait_event_type = 'Lock'").empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(ServerPids(app, " AND wait_event_type = 'Lock'").empty());
  Outcomes behind(5);
  for (std::size_t n = 0; n < behind.size(); ++n) {
    pool->Submit(kEcho, {std::int64_t(n)}, behind.For(n));
  }
  EXPECT_TRUE(behind.AwaitAll(10s)) << "reads waited behind the write";
  EXPECT_EQ(write.Done(), 0u);
  hold.commit();
  ASSERT_TRUE(write.AwaitAll());
  EXPECT_EQ(Single(write.At(0)), "1");
}

// Waves of quick reads and writes (the test server commits asynchronously) keep to the awake
// limit once the loop has measured them, queued deeper on the connections already awake; writes
// that wait (here on a sleep) or slow reads spread as before. The limit is a rule on averages
// of measured times, so the quick case allows a few waves over it.
TEST(Submit, QuickStatementsKeepToTheAwakeLimitAndSlowOnesSpread) {
  CreateCounterTable();
  constexpr db::Statement kSlowWrite{
      "submittest_slow_write",
      "WITH pause AS (SELECT pg_sleep(0.003)) INSERT INTO submittest_counter (k, n) SELECT $1, 1 "
      "FROM pause ON CONFLICT (k) DO UPDATE SET n = submittest_counter.n + 1"};
  struct Case {
    const char* name;
    const db::Statement* read;
    const db::Statement* write;  // or none
    bool limited;
  };
  for (const Case& c : {Case{"quick reads and writes", &kEcho, &kUpsert, true},
                        Case{"writes that wait", &kEcho, &kSlowWrite, false},
                        Case{"slow reads", &kSleepPid, nullptr, false}}) {
    SCOPED_TRACE(c.name);
    db::PoolOptions opts;
    opts.event_threads = 1;
    opts.max_shared = 16;
    opts.awake_limit = 2;
    auto pool = MakePool(testsupport::TestDatabaseURL(), opts);
    ASSERT_TRUE(pool);
    const std::int64_t base = testsupport::UniqueGuildID();
    // One wave: 60 reads and 60 writes to keys of their own, submitted at once. The most
    // connections seen awake while it ran.
    auto wave = [&](int w) {
      Outcomes out(120);
      for (std::size_t n = 0; n < out.size(); ++n) {
        if (n % 2 == 1 && c.write != nullptr) {
          pool->Submit(*c.write, {base + w * 1000 + static_cast<std::int64_t>(n)}, out.For(n));
        } else if (c.read == &kSleepPid) {
          pool->Submit(kSleepPid, {std::int64_t{2}}, out.For(n));
        } else {
          pool->Submit(*c.read, {std::int64_t(n)}, out.For(n));
        }
      }
      std::size_t most = 0;
      const auto give_up = Clock::now() + 30s;
      while (out.Done() < out.size() && Clock::now() < give_up) {
        most = std::max(most, pool->Stats().awake);
        std::this_thread::sleep_for(100us);
      }
      EXPECT_TRUE(out.AwaitAll());
      for (std::size_t n = 0; n < out.size(); ++n) EXPECT_TRUE(out.At(n).ok()) << Single(out.At(n));
      return most;
    };
    // Until the loop's means have forgotten their starting guess (writes wait for the disk).
    const int warm_up = c.limited ? 30 : 3;
    for (int w = 0; w < warm_up; ++w) wave(w);
    int over = 0;
    std::size_t most = 0;
    constexpr int kWaves = 20;
    for (int w = 0; w < kWaves; ++w) {
      const std::size_t m = wave(warm_up + w);
      most = std::max(most, m);
      if (m > opts.awake_limit) ++over;
    }
    if (c.limited) {
      EXPECT_LE(over, kWaves / 5) << "waves that woke more connections than the limit";
    } else {
      EXPECT_GE(over, kWaves / 2) << "most awake: " << most;
    }
  }
}

TEST(Submit, ASteadyStreamRunsOnTheWarmUpsSessionsAndTheyGoBackAfterTheLinger) {
  const std::string app = UniqueApp("stream");
  db::PoolOptions opts;
  opts.event_threads = 2;
  opts.max_shared = 8;
  opts.submit_linger = 300ms;
  auto pool = MakePool(URLWithApp(testsupport::TestDatabaseURL(), app), opts);
  ASSERT_TRUE(pool);
  std::set<std::int64_t> pids;
  // A wave of statements at once; the next one a moment after (well within the linger).
  auto wave = [&] {
    Outcomes out(200);
    for (std::size_t n = 0; n < out.size(); ++n) {
      pool->Submit(kEcho, {std::int64_t(n)}, out.For(n));
    }
    EXPECT_TRUE(out.AwaitAll());
    std::size_t failed = 0;
    for (std::size_t n = 0; n < out.size(); ++n) {
      const Result<Rows>& r = out.At(n);
      if (!r.ok() || r->size() != 1 || *r->front().Int64(0) != std::int64_t(n)) {
        ++failed;
        continue;
      }
      pids.insert(*r->front().Int64(1));
    }
    EXPECT_EQ(failed, 0u);
    std::this_thread::sleep_for(2ms);
  };
  // The warm-up: until the event threads hold every connection they may.
  const auto give_up = Clock::now() + 10s;
  while (pool->Stats().submitted < 8 && Clock::now() < give_up) wave();
  const db::PoolStats warm = pool->Stats();
  ASSERT_EQ(warm.submitted, 8u);
  EXPECT_EQ(warm.opened_total, 8u);
  const std::set<std::int64_t> warm_sessions = ServerPids(app);
  ASSERT_EQ(warm_sessions.size(), 8u);

  pids.clear();
  for (int i = 0; i < 100; ++i) wave();
  EXPECT_EQ(pool->Stats().opened_total, warm.opened_total) << "sessions opened after the warm-up";
  EXPECT_TRUE(std::includes(warm_sessions.begin(), warm_sessions.end(), pids.begin(), pids.end()))
      << "the stream ran on sessions the warm-up did not open";
  EXPECT_EQ(ServerPids(app), warm_sessions);

  // Once nothing is submitted for the linger, the connections go back to the pool.
  const db::PoolStats quiet =
      AwaitStats(*pool, [](const db::PoolStats& s) { return s.submitted == 0 && s.in_use == 0; });
  EXPECT_EQ(quiet.submitted, 0u);
  EXPECT_EQ(quiet.in_use, 0u);
  EXPECT_EQ(quiet.idle, 8u);
  EXPECT_EQ(quiet.opened_total, 8u);
}

TEST(Submit, ConnectionsPastTheirLifetimeAreReplacedWithoutFailingAStatement) {
  db::PoolOptions opts;
  opts.max_shared = 4;
  opts.max_lifetime = 50ms;
  opts.submit_linger = 100ms;
  auto pool = MakePool(testsupport::TestDatabaseURL(), opts);
  ASSERT_TRUE(pool);
  std::set<std::int64_t> pids;
  for (int wave = 0; wave < 40; ++wave) {
    Outcomes out(50);
    for (std::size_t n = 0; n < out.size(); ++n) {
      pool->Submit(kEcho, {std::int64_t(n)}, out.For(n));
    }
    ASSERT_TRUE(out.AwaitAll());
    for (std::size_t n = 0; n < out.size(); ++n) {
      const Result<Rows>& r = out.At(n);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r->front().Int64(0), std::int64_t(n));
      pids.insert(*r->front().Int64(1));
    }
    EXPECT_LE(pool->Stats().submitted, 4u);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(pids.size(), 4u) << "no connection was replaced in 200 ms of 50 ms lifetimes";
  // The expired ones went back to the pool, which closed them.
  const db::PoolStats quiet =
      AwaitStats(*pool, [](const db::PoolStats& s) { return s.submitted == 0 && s.in_use == 0; });
  EXPECT_EQ(quiet.submitted, 0u);
  EXPECT_EQ(quiet.in_use, 0u);
  EXPECT_LE(quiet.open, 4u);
}

TEST(Submit, SharesConnectionsAndPreparedStatementsWithTheBlockingPath) {
  // The same statements both ways on one connection, handed back and forth: a statement
  // prepared by one path and prepared again by the other fails with "already exists".
  db::PoolOptions opts;
  opts.max_open = 1;
  opts.event_threads = 1;
  opts.submit_linger = 0s;
  auto pool = MakePool(testsupport::TestDatabaseURL(), opts);
  ASSERT_TRUE(pool);
  auto submit = [&pool](const db::Statement& stmt, std::int64_t v) {
    Outcomes out(1);
    pool->Submit(stmt, {v}, out.For(0));
    EXPECT_TRUE(out.AwaitAll());
    return Single(out.At(0));
  };
  auto query = [&pool](const db::Statement& stmt, std::int64_t v) {
    auto row = pool->QueryRow(Context::Background(), stmt, {v});
    if (!row.ok()) return "error: " + row.error().message();
    return row->has_value() ? (*row)->Text(0).value() : std::string("no row");
  };
  EXPECT_EQ(submit(kEcho, 7), "7");  // prepared by the event thread first
  AwaitStats(*pool, [](const db::PoolStats& s) { return s.submitted == 0; });
  EXPECT_EQ(query(kEcho, 8), "8");
  EXPECT_EQ(query(kEchoToo, 1), "2");  // prepared by the blocking path first
  EXPECT_EQ(submit(kEchoToo, 2), "3");
  EXPECT_EQ(pool->Stats().opened_total, 1u);

  // Both at once, the one connection going back and forth between them.
  pool = MakePool(testsupport::TestDatabaseURL(), opts);
  ASSERT_TRUE(pool);
  std::mutex mu;
  std::set<std::int64_t> blocking_pids, submit_pids;
  std::atomic<int> failures{0};
  std::thread blocking([&] {
    for (std::int64_t i = 0; i < 300; ++i) {
      auto row = pool->QueryRow(Context::Background(), i % 2 ? kEcho : kEchoToo, {i});
      if (!row.ok() || !row->has_value()) {
        ++failures;
        continue;
      }
      if (*(*row)->Int64(0) != (i % 2 ? i : i + 1)) ++failures;
      if (i % 2) {
        std::lock_guard<std::mutex> lock(mu);
        blocking_pids.insert(*(*row)->Int64(1));
      }
    }
  });
  for (std::int64_t i = 0; i < 300; ++i) {
    Outcomes out(4);
    for (std::size_t n = 0; n < out.size(); ++n) {
      pool->Submit(n % 2 ? kEcho : kEchoToo, {i}, out.For(n));
    }
    ASSERT_TRUE(out.AwaitAll());
    for (std::size_t n = 0; n < out.size(); ++n) {
      const Result<Rows>& r = out.At(n);
      if (!r.ok()) {
        ADD_FAILURE() << r.error().message();
        ++failures;
        continue;
      }
      if (*r->front().Int64(0) != (n % 2 ? i : i + 1)) ++failures;
      if (n % 2) {
        std::lock_guard<std::mutex> lock(mu);
        submit_pids.insert(*r->front().Int64(1));
      }
    }
  }
  blocking.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool->Stats().opened_total, 1u);
  EXPECT_EQ(blocking_pids.size(), 1u);
  EXPECT_EQ(blocking_pids, submit_pids);
}

}  // namespace
