// The ranking's keyset pages on the repository: from any key (a member's, or one that no row
// holds any more), the rows after and before it and the count through it are exactly what the
// whole ranking, sorted here, says.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "db/pg_helpers.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "support/pg.hpp"

namespace {

using levelrepo::Level;
using levelrepo::RankKey;

// Ranking order: higher level first, then more XP, then the lower user id. Compared without
// negation, which overflows for the int64 extremes the test probes with.
bool Ahead(const Level& a, const RankKey& b) {
  if (a.Level != b.Level) return a.Level > b.Level;
  if (a.XP != b.XP) return a.XP > b.XP;
  return a.UserID < b.UserID;
}

TEST(RankPagesTest, PagesAndCountsFromAnyKeyMatchTheWholeRanking) {
  auto pool = pgtest::ShippedPool();
  ASSERT_NE(pool, nullptr);
  auto repo = levelrepo::NewRepo(pool);
  const std::int64_t guild = testsupport::UniqueGuildID();
  std::vector<Level> all;
  for (int i = 0; i < 40; ++i) {
    // Negative and huge levels, and runs of equal (level, XP).
    const std::int64_t level = i % 5 == 0 ? -2 : i % 7 == 0 ? INT64_MAX : i % 4;
    all.push_back({guild, 1000 + (i * 13) % 40, level, (i % 3) * 10});
  }
  std::string sql = "INSERT INTO levels (guild, user_id, level, xp) VALUES ";
  for (std::size_t i = 0; i < all.size(); ++i) {
    sql += fmt::format("{}({}, {}, {}, {})", i ? ", " : "", guild, all[i].UserID, all[i].Level,
                       all[i].XP);
  }
  testsupport::ExecSQL(sql);
  std::sort(all.begin(), all.end(), [](const Level& a, const Level& b) {
    return Ahead(a, {b.Level, b.XP, b.UserID});
  });

  std::vector<RankKey> keys;
  for (const Level& l : all) keys.push_back({l.Level, l.XP, l.UserID});
  // Keys no row holds: between rows, above the top, below the bottom.
  keys.push_back({1, 15, 5});
  keys.push_back({INT64_MAX, 100, 1});
  keys.push_back({INT64_MIN, 0, 1});
  keys.push_back({2, 10, 999999});
  const common::Context ctx = common::Context::Background();
  for (const RankKey& k : keys) {
    const auto first_after =
        std::find_if(all.begin(), all.end(), [&](const Level& l) { return !Ahead(l, k); });
    const auto through = std::find_if(all.begin(), all.end(), [&](const Level& l) {
      return !Ahead(l, k) &&
             std::tuple(l.Level, l.XP, l.UserID) != std::tuple(k.Level, k.XP, k.UserID);
    });
    SCOPED_TRACE(fmt::format("key {}.{}.{}", k.Level, k.XP, k.UserID));
    for (std::int64_t limit : {1, 3, 50}) {
      auto after = repo->RankPageAfter(ctx, guild, k, limit);
      ASSERT_TRUE(after.ok()) << after.error().message();
      const std::vector<Level> want_after(
          through, through + std::min<std::ptrdiff_t>(limit, all.end() - through));
      ASSERT_EQ(after->size(), want_after.size()) << limit;
      for (std::size_t i = 0; i < want_after.size(); ++i) {
        EXPECT_EQ((*after)[i].UserID, want_after[i].UserID) << limit << " " << i;
      }
      auto before = repo->RankPageBefore(ctx, guild, k, limit);
      ASSERT_TRUE(before.ok()) << before.error().message();
      const auto from = first_after - std::min<std::ptrdiff_t>(limit, first_after - all.begin());
      const std::vector<Level> want_before(from, first_after);
      ASSERT_EQ(before->size(), want_before.size()) << limit;
      for (std::size_t i = 0; i < want_before.size(); ++i) {
        EXPECT_EQ((*before)[i].UserID, want_before[i].UserID) << limit << " " << i;
      }
    }
    auto count = repo->CountRankedThrough(ctx, guild, k);
    ASSERT_TRUE(count.ok()) << count.error().message();
    EXPECT_EQ(*count, through - all.begin());
  }
  auto top = repo->RankPageAfter(ctx, guild, std::nullopt, 5);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 5u);
  EXPECT_EQ(top->front().UserID, all.front().UserID);
}

}  // namespace
