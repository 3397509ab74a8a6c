/*
 * Checks the level repository's reads and writes against PostgreSQL tables. The fixture-based
 * tests store rows through the repository, read them back through it and, where row numbers
 * matter, count them with separate SQL, so an extra or missing row shows up even when the read
 * looks right. Two tests stand outside the fixture because they need other schemas: one that
 * accepts NULLs and one without the tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pg_helpers.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "support/pg.hpp"

namespace {

using common::Context;
using levelrepo::Level;

// Counts rows directly, because GetLevel answers level 0 for a missing member and so cannot tell
// an absent row from a stored zero row.
constexpr db::Statement kCountMembers{"levelrepo_test_count",
                                      "SELECT count(*) FROM levels WHERE guild = $1"};

class LevelRepoTest : public pgtest::ShippedSchemaTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp returns only from that function; the wrapper makes this
    // one return as well, before pool_ is used.
    ASSERT_NO_FATAL_FAILURE(ShippedSchemaTest::SetUp());
    repo_ = levelrepo::NewRepo(pool_);
  }

  std::int64_t Count(std::int64_t guild) {
    // A Scalar without a value becomes -1, which count(*) can never give, so it cannot pass for an
    // empty guild.
    return std::stoll(pgtest::Scalar(*pool_, kCountMembers, {guild}).value_or("-1"));
  }

  void Put(std::int64_t guild, std::int64_t user, std::int64_t level, std::int64_t xp) {
    // A failed assertion here returns from Put only; the calling test goes on but is still marked
    // as failed.
    ASSERT_TRUE(repo_->UpsertLevel(ctx_, Level{guild, user, level, xp}).ok());
  }

  std::shared_ptr<levelrepo::Repo> repo_;
};

TEST_F(LevelRepoTest, AMemberWithoutARowReadsAsLevelZeroAndNoRowIsCreated) {
  auto got = repo_->GetLevel(ctx_, guild_, 42);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->GuildID, guild_);
  EXPECT_EQ(got->UserID, 42);
  EXPECT_EQ(got->Level, 0);
  EXPECT_EQ(got->XP, 0);
  EXPECT_EQ(Count(guild_), 0);
}

TEST_F(LevelRepoTest, UpsertInsertsThenReplacesBothColumns) {
  Put(guild_, 42, 3, 57);
  Put(guild_, 43, 1, 1);
  auto got = repo_->GetLevel(ctx_, guild_, 42);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Level, 3);
  EXPECT_EQ(got->XP, 57);
  // XP drops from 57 to 2 while the level rises from 3 to 9, so a write that added, or kept the
  // greater value, would fail. The row is replaced in place, which keeps the count at 2.
  Put(guild_, 42, 9, 2);
  got = repo_->GetLevel(ctx_, guild_, 42);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Level, 9);
  EXPECT_EQ(got->XP, 2);
  EXPECT_EQ(Count(guild_), 2);
  // The extremes of the 64-bit range survive the round trip.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  Put(guild_, kMin, kMax, kMin);
  got = repo_->GetLevel(ctx_, guild_, kMin);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Level, kMax);
  EXPECT_EQ(got->XP, kMin);
}

TEST_F(LevelRepoTest, SetLevelStoresTheLevelWithZeroXP) {
  Put(guild_, 42, 3, 57);
  ASSERT_TRUE(repo_->SetLevel(ctx_, guild_, 42, 12).ok());
  ASSERT_TRUE(repo_->SetLevel(ctx_, guild_, 77, 12).ok());  // no row yet
  ASSERT_TRUE(repo_->SetLevel(ctx_, guild_, 78, -5).ok());  // stored unchanged, no bounds test
  for (auto [user, level] : {std::pair{42, 12}, {77, 12}, {78, -5}}) {
    auto got = repo_->GetLevel(ctx_, guild_, user);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Level, level) << user;
    EXPECT_EQ(got->XP, 0) << user;
  }
}

TEST_F(LevelRepoTest, TopLevelsRanksByLevelThenXPThenUserAndHonoursTheLimit) {
  // 15 members; the expected rank order is written out by hand.
  struct M {
    std::int64_t user, level, xp;
  } members[] = {
      {50, 5, 40}, {20, 5, 40}, {30, 6, 0},  {40, 5, 99}, {10, 1, 0},
      {11, 1, 1},  {12, 2, 0},  {13, 0, 99}, {14, 0, 0},  {15, 3, 3},
      {16, 3, 4},  {17, 4, 0},  {18, 0, 5},  {19, 7, 7},  {9, 1, 0},
  };
  for (const M& m : members) Put(guild_, m.user, m.level, m.xp);
  // Another guild's members outrank all of these and must never appear.
  const std::int64_t other = testsupport::UniqueGuildID();
  Put(other, 1, 100, 0);
  // User 20 is in both guilds, so matching on the user id alone would mix level 99 with level 5.
  Put(other, 20, 99, 99);

  // Level outweighs XP: 30 (level 6, 0 XP) precedes 40 (level 5, 99 XP). Full ties go to the lower
  // user id, 20 before 50 and 9 before 10; both pairs are stored higher id first, so insertion
  // order would fail.
  const std::vector<std::int64_t> order = {19, 30, 40, 20, 50, 17, 16, 15,
                                           12, 11, 9,  10, 13, 18, 14};
  struct Case {
    std::int64_t limit;
    std::size_t want;
  } cases[] = {{0, 0}, {1, 1}, {10, 10}, {15, 15}, {25, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto top = repo_->TopLevels(ctx_, guild_, c.limit);
    ASSERT_TRUE(top.ok()) << top.error().message();
    // Fatal, because the loop below indexes order by rank and a longer result would run past its
    // end.
    ASSERT_EQ(top->size(), c.want);
    for (std::size_t i = 0; i < top->size(); ++i) {
      const Level& l = (*top)[i];
      EXPECT_EQ(l.UserID, order[i]) << "rank " << i;
      EXPECT_EQ(l.GuildID, guild_);
      for (const M& m : members) {
        if (m.user == l.UserID) {
          EXPECT_EQ(l.Level, m.level);
          EXPECT_EQ(l.XP, m.xp);
        }
      }
    }
  }
}

TEST_F(LevelRepoTest, AGuildWithoutMembersGivesAnEmptyList) {
  auto top = repo_->TopLevels(ctx_, guild_, 10);
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(top->empty());
}

TEST(LevelRepoNulls, ANullLevelOrXPIsAReadErrorOfBothReads) {
  auto pool = pgtest::RelaxedPool();
  ASSERT_NE(pool, nullptr);
  auto repo = levelrepo::NewRepo(pool);
  const auto ctx = Context::Background();
  const std::int64_t guild = testsupport::UniqueGuildID();
  const std::string g = std::to_string(guild);
  testsupport::ExecSQL("INSERT INTO kovra_relaxed.levels VALUES (" + g + ", 1, NULL, 5), (" + g +
                       ", 2, 3, NULL), (" + g + ", 3, 4, 4)");
  for (std::int64_t user : {1, 2}) {
    auto got = repo->GetLevel(ctx, guild, user);
    EXPECT_FALSE(got.ok()) << "user " << user;
  }
  // The complete row shows that the failures above come from the NULLs and not from the schema or
  // the connection.
  auto fine = repo->GetLevel(ctx, guild, 3);
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_EQ(fine->Level, 4);
  auto top = repo->TopLevels(ctx, guild, 10);
  EXPECT_FALSE(top.ok());
}

TEST(LevelRepoErrors, AMissingTableIsTheServersErrorNotAnAbsentRow) {
  auto pool = pgtest::EmptySchemaPool();
  ASSERT_NE(pool, nullptr);
  auto repo = levelrepo::NewRepo(pool);
  const auto ctx = Context::Background();
  auto got = repo->GetLevel(ctx, 1, 2);
  ASSERT_FALSE(got.ok());
  // GetLevel turns an absent row into level 0, so the server's own text must come through to keep
  // a missing table apart from that case.
  EXPECT_NE(got.error().message().find("relation \"levels\" does not exist"), std::string::npos)
      << got.error().message();
  EXPECT_FALSE(repo->UpsertLevel(ctx, Level{1, 2, 3, 4}).ok());
  EXPECT_FALSE(repo->SetLevel(ctx, 1, 2, 3).ok());
  EXPECT_FALSE(repo->TopLevels(ctx, 1, 10).ok());
}

}  // namespace
