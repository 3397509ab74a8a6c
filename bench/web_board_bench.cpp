// Page rendering of the web leaderboard at one million members in one guild, in a throwaway
// PostgreSQL of its own (or BENCH_DATABASE_URL, whose `levels` rows of the bench guild are
// replaced). Each iteration is one whole request as the board's threads answer it: the
// leveling check, the keyset page of 50 (51 read), the reward ladder, names from the cache
// and the rendered HTML or JSON; only the listener's socket is left out.
//
//   PageAfter/RANK       the page that follows rank RANK, from the cursor the board issued
//   PageJSON/RANK        the same as JSON
//   PageBefore/RANK      the page that precedes rank RANK (the "previous" link)
//   HandMadeCursor/RANK  a cursor without the board's tag: the rank is counted, so it grows
//
// The time per page must be the same from the first page to the last for the first three.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "support/bot_harness.hpp"
#include "support/pg_cluster.hpp"
#include "web/board.hpp"
#include "web/cursor.hpp"

namespace {

constexpr std::int64_t kGuild = 880000000000000001;
constexpr std::int64_t kMembers = 1000000;
constexpr const char* kCursorKey = "web-board-bench";

struct World {
  std::unique_ptr<testsupport::PrivateCluster> cluster;
  std::string url;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<web::Board> board;
  std::map<std::int64_t, levelrepo::RankKey> keys;  // rank -> the key of that row
};

World* world = nullptr;

levelrepo::RankKey KeyAt(std::int64_t rank) {
  auto it = world->keys.find(rank);
  if (it != world->keys.end()) return it->second;
  // Setup only: the one place an OFFSET is fine.
  const auto rows = testsupport::QuerySQL(
      fmt::format("SELECT level, xp, user_id FROM levels WHERE guild = {} ORDER BY level DESC, "
                  "xp DESC, user_id ASC OFFSET {} LIMIT 1",
                  kGuild, rank - 1),
      world->url);
  levelrepo::RankKey key{std::stoll(*rows.at(0)[0]), std::stoll(*rows.at(0)[1]),
                         std::stoll(*rows.at(0)[2])};
  world->keys[rank] = key;
  return key;
}

void Run(benchmark::State& state, const std::string& path, const std::string& query) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    ops::HttpReply reply = world->board->Handle(path, query);
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status) + ": " + reply.body).c_str());
      return;
    }
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

const web::CursorCodec& Codec() {
  static const web::CursorCodec codec(kCursorKey);
  return codec;
}

void PageAfter(benchmark::State& state) {
  const std::int64_t rank = state.range(0);
  const std::string query = rank == 0 ? "" : "after=" + Codec().Encode(kGuild, KeyAt(rank), rank);
  Run(state, fmt::format("/leaderboard/{}", kGuild), query);
}

void PageJSON(benchmark::State& state) {
  const std::int64_t rank = state.range(0);
  const std::string query = rank == 0 ? "" : "after=" + Codec().Encode(kGuild, KeyAt(rank), rank);
  Run(state, fmt::format("/api/leaderboard/{}", kGuild), query);
}

void PageBefore(benchmark::State& state) {
  const std::int64_t rank = state.range(0);
  Run(state, fmt::format("/leaderboard/{}", kGuild),
      "before=" + Codec().Encode(kGuild, KeyAt(rank), rank));
}

void HandMadeCursor(benchmark::State& state) {
  const levelrepo::RankKey k = KeyAt(state.range(0));
  Run(state, fmt::format("/leaderboard/{}", kGuild),
      fmt::format("after={}.{}.{}", k.Level, k.XP, k.UserID));
}

// 0 stands for the first page; 999950 is the start of the last one.
#define KOVRA_RANKS Arg(0)->Arg(50)->Arg(5000)->Arg(100000)->Arg(500000)->Arg(999950)
BENCHMARK(PageAfter)->KOVRA_RANKS->Unit(benchmark::kMicrosecond);
BENCHMARK(PageJSON)->KOVRA_RANKS->Unit(benchmark::kMicrosecond);
BENCHMARK(PageBefore)
    ->Arg(51)
    ->Arg(5001)
    ->Arg(100001)
    ->Arg(500001)
    ->Arg(999951)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(HandMadeCursor)
    ->Arg(50)
    ->Arg(5000)
    ->Arg(100000)
    ->Arg(500000)
    ->Arg(999950)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World w;
  world = &w;
  if (const char* url = std::getenv("BENCH_DATABASE_URL"); url != nullptr && *url != '\0') {
    w.url = url;
  } else {
    w.cluster = std::make_unique<testsupport::PrivateCluster>();
    if (!w.cluster->ok()) {
      fmt::print(stderr, "cannot start PostgreSQL for the benchmark\n");
      return 1;
    }
    w.url = w.cluster->url();
  }
  fmt::print(stderr, "seeding {} members...\n", kMembers);
  // Levels 0 to 59 and XP 0 to 99 spread over the members, so ties on (level, XP) are many.
  (void)testsupport::QuerySQL(
      fmt::format("DELETE FROM levels WHERE guild = {0}; "
                  "INSERT INTO levels (guild, user_id, level, xp) SELECT {0}, "
                  "700000000000000000 + g, (g * 7919) % 60, (g * 104729) % 100 "
                  "FROM generate_series(1::bigint, {1}) AS g; "
                  "INSERT INTO levelsettings (guild_id, levelsys) VALUES ({0}, true) "
                  "ON CONFLICT (guild_id) DO UPDATE SET levelsys = true; "
                  "INSERT INTO levelrewards (guild_id, levelreq, role) VALUES ({0}, 5, 1), "
                  "({0}, 10, 2), ({0}, 20, 3) ON CONFLICT DO NOTHING",
                  kGuild, kMembers),
      w.url);
  (void)testsupport::QuerySQL("VACUUM ANALYZE levels", w.url);
  auto pool = db::Pool::Create(w.url);
  if (!pool.ok()) {
    fmt::print(stderr, "{}\n", pool.error().message());
    return 1;
  }
  w.pool = *pool;
  web::BoardOptions options;
  options.guilds = {kGuild};
  options.cursor_key = kCursorKey;
  web::BoardSources sources;
  sources.levels = levelrepo::NewRepo(w.pool);
  sources.settings = settingsrepo::NewRepo(w.pool);
  auto board = web::Board::New(options, sources);
  if (!board.ok()) {
    fmt::print(stderr, "{}\n", board.error().message());
    return 1;
  }
  w.board = *board;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  w.board.reset();
  w.pool->Close();
  return 0;
}
