// Where an event thread sends a statement, offline: the rank of a connection for every kind of
// load, the awake limit against the server's measured times, and which connection wins.

#include "db/placement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace db::internal {
namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

// The server's times after many statements: reads and writes each taking the given time.
Placement Measured(std::size_t awake_limit, double read_seconds, double write_seconds) {
  Placement p(awake_limit);
  // Twenty windows of alternating outcomes bring both means close to the given times, whatever
  // they started from. With too few rounds the starting state, in which writes count as waiting,
  // would still show.
  for (int i = 0; i < 20 * static_cast<int>(kMeanWindow); ++i) {
    p.Observe(false, read_seconds);
    p.Observe(true, write_seconds);
  }
  return p;
}

enum class Server { kUnmeasured, kQuick, kDurable, kSlow };

// Builds a server in a known state: quick has reads of 0.1 ms and writes of 0.15 ms, durable has
// the same reads but writes of 3 ms, and slow takes 2 ms for both. An unmeasured one gets no
// outcomes at all.
Placement With(Server server, std::size_t awake_limit, std::size_t awake) {
  Placement p = server == Server::kUnmeasured ? Placement(awake_limit)
                : server == Server::kQuick    ? Measured(awake_limit, 0.0001, 0.00015)
                : server == Server::kDurable  ? Measured(awake_limit, 0.0001, 0.003)
                                              : Measured(awake_limit, 0.002, 0.002);
  p.SetAwake(awake);
  return p;
}

TEST(Placement, RanksAConnectionByItsLoadAndTheServersState) {
  struct Case {
    const char* what;
    Server server;
    std::size_t awake;  // of an awake limit of 4
    Load load;
    Rank want;
  };
  // A load reads as {in flight, added this turn, writes among them}. The first two count together
  // towards kPackDepth: kPackDepth - 1 in flight plus 1 of this turn is full, kPackDepth - 2 plus
  // 1 is not. While writes wait for the disk, a single write makes the connection rank as full,
  // whatever its depth.
  const Case cases[] = {
      {"idle, below the limit", Server::kQuick, 3, {0, 0, 0}, Rank::kIdle},
      {"idle, at the limit, quick server", Server::kQuick, 4, {0, 0, 0}, Rank::kIdleAtLimit},
      {"idle, at the limit, writes wait for the disk", Server::kDurable, 4, {0, 0, 0}, Rank::kIdle},
      {"idle, at the limit, slow statements", Server::kSlow, 4, {0, 0, 0}, Rank::kIdle},
      {"idle, at the limit, nothing measured yet", Server::kUnmeasured, 4, {0, 0, 0}, Rank::kIdle},
      {"statements of this turn", Server::kQuick, 4, {3, 1, 0}, Rank::kThisTurn},
      {"statements in flight only", Server::kQuick, 4, {3, 0, 0}, Rank::kInFlight},
      {"packed full in flight", Server::kQuick, 4, {kPackDepth, 0, 0}, Rank::kFull},
      {"packed full with this turn's", Server::kQuick, 4, {kPackDepth - 1, 1, 0}, Rank::kFull},
      {"one short of full", Server::kQuick, 4, {kPackDepth - 2, 1, 0}, Rank::kThisTurn},
      {"a write, writes as quick as reads", Server::kQuick, 4, {1, 0, 1}, Rank::kInFlight},
      {"a write while writes wait for the disk", Server::kDurable, 4, {1, 0, 1}, Rank::kFull},
      {"reads only while writes wait", Server::kDurable, 4, {1, 0, 0}, Rank::kInFlight},
      {"a write before anything is measured", Server::kUnmeasured, 4, {0, 1, 1}, Rank::kFull},
  };
  for (const Case& c : cases) {
    const Placement p = With(c.server, 4, c.awake);
    EXPECT_EQ(p.RankOf(c.load), c.want) << c.what;
  }
}

TEST(Placement, KeepsToTheAwakeLimitOnlyWhileTheServerIsQuickAndWritesDoNotWait) {
  struct Case {
    double read_seconds;
    double write_seconds;
    bool writes_wait;
    // Matters only where writes_wait is false; when writes wait, the limit does not hold however
    // quick the server is.
    bool quick;
  };
  // Writes count as waiting by their ratio to reads: 0.39 ms against 0.1 ms is 3.9 times and does
  // not wait, 0.5 ms is 5 times and does. For quickness, 0.9 ms for both still passes and 1.5 ms
  // does not.
  const Case cases[] = {
      {0.0001, 0.0001, false, true},   // asynchronous commits over loopback
      {0.0001, 0.00039, false, true},  // writes a little slower: still no disk wait
      {0.0001, 0.0005, true, true},    // clearly slower than reads: durable commits
      {0.0001, 0.003, true, false},    // durable commits on a real disk
      {0.0015, 0.0015, false, false},  // slow statements
      {0.0009, 0.0009, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.read_seconds << " s reads, " << c.write_seconds << " s writes");
    Placement p = Measured(2, c.read_seconds, c.write_seconds);
    EXPECT_EQ(p.writes_wait(), c.writes_wait);
    p.SetAwake(1);
    EXPECT_FALSE(p.AtAwakeLimit()) << "below the limit";
    // Brings the count from 1 to the limit of 2, so from here the answer depends on the measured
    // times alone.
    p.AddAwake();
    EXPECT_EQ(p.AtAwakeLimit(), c.quick && !c.writes_wait);
  }
}

TEST(Placement, TakesWritesToWaitForTheDiskUntilMeasuredAndFollowsTheMeans) {
  Placement p(1);
  p.SetAwake(1);
  EXPECT_TRUE(p.writes_wait());
  // One connection is awake with a limit of one, yet the limit does not hold, because unmeasured
  // writes are taken to wait.
  EXPECT_FALSE(p.AtAwakeLimit());
  // Quick writes bring the mean down over the window, not at the first outcome.
  p.Observe(true, 0.0001);
  EXPECT_TRUE(p.writes_wait());
  for (int i = 0; i < 4 * static_cast<int>(kMeanWindow); ++i) p.Observe(true, 0.0001);
  EXPECT_FALSE(p.writes_wait());
  // Only writes have been observed so far, so it is the fall of their mean that puts the limit in
  // force.
  EXPECT_TRUE(p.AtAwakeLimit());
  // One slow outlier among quick ones does not lift the limit.
  p.Observe(false, 0.05);
  EXPECT_TRUE(p.AtAwakeLimit());
}

TEST(Placement, PrefersTheBetterRankThenTheLighterLoad) {
  struct Case {
    Rank rank;
    std::size_t load;
    Rank best_rank;
    std::size_t best_load;
    bool better;
  };
  // Rank decides first: a connection with 9 statements of this turn beats one with a single
  // statement in flight. Load counts only between equal ranks, where 16 beats 17. An idle
  // connection at the awake limit does not displace even a full one, so a sleeping connection
  // stays asleep.
  const Case cases[] = {
      {Rank::kThisTurn, 9, Rank::kInFlight, 1, true},
      {Rank::kInFlight, 1, Rank::kThisTurn, 9, false},
      {Rank::kIdle, 0, Rank::kFull, 16, true},
      {Rank::kIdleAtLimit, 0, Rank::kFull, 16, false},
      {Rank::kFull, 16, Rank::kFull, 17, true},
      {Rank::kInFlight, 3, Rank::kInFlight, 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Placement::Better(c.rank, c.load, c.best_rank, c.best_load), c.better)
        << static_cast<int>(c.rank) << "/" << c.load << " against " << static_cast<int>(c.best_rank)
        << "/" << c.best_load;
  }
}

TEST(Placement, ServerTimeStartsAtTheSendOrThePreviousOutcomeWhicheverCameLater) {
  const Clock::time_point t0{};
  const auto at = [&](int us) { return t0 + microseconds(us); };
  // The arguments are the send, the previous outcome and this outcome. Sent at 100 and answered at
  // 400 gives 300 us. With the previous outcome at 250, the statement waited behind another until
  // then, and only 150 us count.
  EXPECT_DOUBLE_EQ(ServerSeconds(at(100), at(0), at(400)), 0.0003);
  EXPECT_DOUBLE_EQ(ServerSeconds(at(100), at(250), at(400)), 0.00015);
}

TEST(Placement, ReadsAreSelectsAndEverythingElseMayWrite) {
  struct Case {
    std::string_view sql;
    bool writes;
  };
  // Leading spaces, line breaks and an opening parenthesis are skipped, and case is ignored.
  // Anything not clearly a SELECT counts as a write: WITH may lead to an UPDATE, and so "sel" and
  // an empty text count too.
  const Case cases[] = {
      {"SELECT 1", false},
      {"  (select xp FROM levels)", false},
      {"\n\tSeLeCt level", false},
      {"INSERT INTO levels VALUES ($1)", true},
      {"WITH x AS (SELECT 1) UPDATE levels SET xp = 0", true},
      {"UPDATE levels SET xp = $1", true},
      {"sel", true},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MayWrite(c.sql), c.writes) << c.sql;
}

TEST(Placement, AsksForAsManyConnectionsAgainUpToTheShare) {
  struct Case {
    std::size_t have;
    std::size_t max;
    std::size_t ask;
  };
  // The request equals the connections already held, capped by the room left and at least one
  // here: 3 of 8 asks for 3, 6 of 8 only for the 2 that remain, and 0 of 8 for 1, since doubling
  // nothing would never start.
  const Case cases[] = {{0, 8, 1}, {1, 8, 1}, {3, 8, 3}, {4, 8, 4}, {6, 8, 2}, {7, 8, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionsToAsk(c.have, c.max), c.ask) << c.have << " of " << c.max;
  }
}

}  // namespace
}  // namespace db::internal
