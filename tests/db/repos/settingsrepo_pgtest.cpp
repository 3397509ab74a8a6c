/*
 * Checks how the settings repository stores a guild's level switch, level-up message, level-up
 * channel and role rewards in PostgreSQL. The switch and the message share a row in levelsettings,
 * while channels live in levelup and rewards in levelrewards, so several tests ask which write may
 * create a row and which must leave its neighbour alone. Reads keep absence apart from failure:
 * absence is a successful result with no value or a default. Separate SQL looks at what is really
 * stored behind those defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pg_helpers.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "support/pg.hpp"

namespace {

using common::Context;

constexpr db::Statement kCountSettings{"settingsrepo_test_count",
                                       "SELECT count(*) FROM levelsettings WHERE guild_id = $1"};
// Reads the column without the repository, which replaces a NULL template by the default and so
// hides what is stored.
constexpr db::Statement kRawMessage{"settingsrepo_test_message",
                                    "SELECT message FROM levelsettings WHERE guild_id = $1"};
// Narrowed to a guild and a level, the pair for which SetRoleRewardForLevel keeps a single role.
constexpr db::Statement kCountRewards{
    "settingsrepo_test_count_rewards",
    "SELECT count(*) FROM levelrewards WHERE guild_id = $1 AND levelreq = $2"};

class SettingsRepoTest : public pgtest::ShippedSchemaTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ShippedSchemaTest::SetUp());
    repo_ = settingsrepo::NewRepo(pool_);
  }

  std::shared_ptr<settingsrepo::Repo> repo_;
};

TEST_F(SettingsRepoTest, AGuildWithoutRowsReadsAsAllAbsent) {
  auto on = repo_->IsLevelSystemEnabled(ctx_, guild_);
  // ok() speaks for the query and *on for the switch: a guild without a row is a successful read
  // that says off.
  ASSERT_TRUE(on.ok()) << on.error().message();
  EXPECT_FALSE(*on);
  auto channel = repo_->GetLevelupChannelID(ctx_, guild_);
  ASSERT_TRUE(channel.ok());
  EXPECT_EQ(channel->value_or(0), 0);
  // value_or(0) alone would also accept a stored 0; has_value() is what proves the absence.
  EXPECT_FALSE(channel->has_value());
  for (std::int64_t level : {0, 1, 5, 100}) {
    auto role = repo_->GetRoleRewardForLevel(ctx_, guild_, level);
    ASSERT_TRUE(role.ok());
    EXPECT_EQ(role->value_or(0), 0);
    EXPECT_FALSE(role->has_value());
  }
  auto tmpl = repo_->GetLevelUpMessage(ctx_, guild_);
  ASSERT_TRUE(tmpl.ok());
  // The default is spelled out here, while the other tests in this file compare with the constant,
  // so an accidental change of its text fails at this line. The placeholders come back unfilled.
  EXPECT_EQ(*tmpl, "GG {user}, you reached level {level}!");
  auto rewards = repo_->ListRoleRewards(ctx_, guild_, 25);
  ASSERT_TRUE(rewards.ok());
  EXPECT_TRUE(rewards->empty());
}

TEST_F(SettingsRepoTest, TheSwitchUpsertLeavesTheTemplateAlone) {
  ASSERT_TRUE(repo_->SetLevelSystemEnabled(ctx_, guild_, true).ok());
  EXPECT_TRUE(*repo_->IsLevelSystemEnabled(ctx_, guild_));
  // A fresh row has a NULL template, which reads as the default.
  EXPECT_EQ(pgtest::Scalar(*pool_, kRawMessage, {guild_}), std::nullopt);
  EXPECT_EQ(*repo_->GetLevelUpMessage(ctx_, guild_), settingsrepo::kDefaultLevelUpMessage);

  ASSERT_TRUE(repo_->SetLevelUpMessage(ctx_, guild_, "Level {level}, {user}!").ok());
  // With the row in place, this write and the next go through the update half of the upsert, which
  // must change the switch column and nothing else.
  ASSERT_TRUE(repo_->SetLevelSystemEnabled(ctx_, guild_, false).ok());
  EXPECT_FALSE(*repo_->IsLevelSystemEnabled(ctx_, guild_));
  ASSERT_TRUE(repo_->SetLevelSystemEnabled(ctx_, guild_, true).ok());
  EXPECT_TRUE(*repo_->IsLevelSystemEnabled(ctx_, guild_));
  EXPECT_EQ(*repo_->GetLevelUpMessage(ctx_, guild_), "Level {level}, {user}!");
  // Three switch writes and one message write still leave a single row for the guild.
  EXPECT_EQ(pgtest::Scalar(*pool_, kCountSettings, {guild_}), "1");
}

TEST_F(SettingsRepoTest, SetLevelUpMessageWithoutARowStoresNothing) {
  // The write reports success although it matched no row, so a caller cannot learn from the result
  // whether the text was kept. The switch has to be written once before a message can be stored.
  ASSERT_TRUE(repo_->SetLevelUpMessage(ctx_, guild_, "ignored {user}").ok());
  EXPECT_EQ(pgtest::Scalar(*pool_, kCountSettings, {guild_}), "0");
  EXPECT_EQ(*repo_->GetLevelUpMessage(ctx_, guild_), settingsrepo::kDefaultLevelUpMessage);
}

TEST_F(SettingsRepoTest, TemplatesAreStoredAndReadBackUnchanged) {
  // Creates the row first, since a message write on its own would store nothing.
  ASSERT_TRUE(repo_->SetLevelSystemEnabled(ctx_, guild_, true).ok());
  const std::string texts[] = {
      "",  // an empty template is a template, not "none"
      "it's $1 {user}; DROP TABLE levels; --",
      "\\ backslash, \"quotes\", tab\t, line\nbreak, emoji \xF0\x9F\x8E\x89, {level}{level}",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(repo_->SetLevelUpMessage(ctx_, guild_, text).ok());
    auto got = repo_->GetLevelUpMessage(ctx_, guild_);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, text);
  }
}

TEST_F(SettingsRepoTest, TheChannelUpsertKeepsTheLastChannel) {
  // No switch write is needed beforehand: the channel upsert creates its own row in levelup.
  ASSERT_TRUE(repo_->SetLevelUpChannel(ctx_, guild_, 111).ok());
  ASSERT_TRUE(repo_->SetLevelUpChannel(ctx_, guild_, 222).ok());
  auto channel = repo_->GetLevelupChannelID(ctx_, guild_);
  ASSERT_TRUE(channel.ok());
  EXPECT_EQ(channel->value_or(0), 222);
  EXPECT_TRUE(channel->has_value());
  // A stored 0 is a stored value.
  ASSERT_TRUE(repo_->SetLevelUpChannel(ctx_, guild_, 0).ok());
  channel = repo_->GetLevelupChannelID(ctx_, guild_);
  EXPECT_EQ(channel->value_or(0), 0);
  // A stored 0 and an absent channel look the same through value_or(0); only has_value() separates
  // them.
  EXPECT_TRUE(channel->has_value());
}

TEST_F(SettingsRepoTest, TheRewardUpsertReplacesTheRoleOfALevel) {
  ASSERT_TRUE(repo_->SetRoleRewardForLevel(ctx_, guild_, 10, 1001).ok());
  ASSERT_TRUE(repo_->SetRoleRewardForLevel(ctx_, guild_, 10, 1002).ok());
  auto role = repo_->GetRoleRewardForLevel(ctx_, guild_, 10);
  ASSERT_TRUE(role.ok());
  EXPECT_EQ(role->value_or(0), 1002);
  EXPECT_TRUE(role->has_value());
  // The lookup matches the exact level: 11 does not fall back to the reward of level 10.
  EXPECT_FALSE(repo_->GetRoleRewardForLevel(ctx_, guild_, 11)->has_value());
  // A lookup returns one role, so a leftover row for 1001 could go unnoticed without this count.
  EXPECT_EQ(pgtest::Scalar(*pool_, kCountRewards, {guild_, std::int64_t{10}}), "1");
  auto list = repo_->ListRoleRewards(ctx_, guild_, 25);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].GuildID, guild_);
  EXPECT_EQ((*list)[0].Level, 10);
  EXPECT_EQ((*list)[0].RoleID, 1002);
}

TEST_F(SettingsRepoTest, ListRoleRewardsIsInLevelOrderAndHonoursTheLimit) {
  // 30 rewards stored out of order; another guild's never show up.
  for (std::int64_t i = 30; i >= 1; --i) {
    // 7 and 31 share no factor, so no level repeats or comes out as 0: i = 30 gives 210 % 31 = 24,
    // i = 29 gives 203 % 31 = 17.
    std::int64_t level = (i * 7) % 31;  // a permutation of 1..30
    ASSERT_TRUE(repo_->SetRoleRewardForLevel(ctx_, guild_, level, 5000 + level).ok());
  }
  const std::int64_t other = testsupport::UniqueGuildID();
  // Level 0 would sort ahead of the 30 levels above, so a listing that ignored the guild would
  // show this row first.
  ASSERT_TRUE(repo_->SetRoleRewardForLevel(ctx_, other, 0, 1).ok());

  struct Case {
    std::int64_t limit;
    // The expected size is the limit capped at the 30 stored rewards, so 40 gives 30 and 0 gives
    // an empty list.
    std::size_t want;
  } cases[] = {{0, 0}, {10, 10}, {25, 25}, {40, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto list = repo_->ListRoleRewards(ctx_, guild_, c.limit);
    ASSERT_TRUE(list.ok()) << list.error().message();
    ASSERT_EQ(list->size(), c.want);
    for (std::size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ((*list)[i].GuildID, guild_);
      EXPECT_EQ((*list)[i].Level, static_cast<std::int64_t>(i) + 1);
      // Roles were stored as 5000 + level and index i holds level i + 1, so index 0 expects level
      // 1 with role 5001. A role paired with the wrong level fails here.
      EXPECT_EQ((*list)[i].RoleID, 5001 + static_cast<std::int64_t>(i));
    }
  }
}

TEST(SettingsRepoNulls, NullValuesMapAsTabled) {
  auto pool = pgtest::RelaxedPool();
  ASSERT_NE(pool, nullptr);
  auto repo = settingsrepo::NewRepo(pool);
  const auto ctx = Context::Background();
  const std::int64_t guild = testsupport::UniqueGuildID();
  const std::string g = std::to_string(guild);
  // One string carries three statements, which put a NULL into the switch, the message, the
  // channel and the role of level 5. Level 6 keeps a real role.
  testsupport::ExecSQL("INSERT INTO kovra_relaxed.levelsettings VALUES (" + g +
                       ", NULL, NULL);"
                       "INSERT INTO kovra_relaxed.levelup VALUES (" +
                       g +
                       ", NULL);"
                       "INSERT INTO kovra_relaxed.levelrewards VALUES (" +
                       g + ", 5, NULL), (" + g + ", 6, 66);");

  // The switch read fails on NULL: the guild is neither on nor off.
  EXPECT_FALSE(repo->IsLevelSystemEnabled(ctx, guild).ok());
  // A NULL channel, role or template is the absent value.
  auto channel = repo->GetLevelupChannelID(ctx, guild);
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  EXPECT_EQ(channel->value_or(0), 0);
  EXPECT_FALSE(channel->has_value());
  auto role = repo->GetRoleRewardForLevel(ctx, guild, 5);
  ASSERT_TRUE(role.ok()) << role.error().message();
  EXPECT_EQ(role->value_or(0), 0);
  EXPECT_FALSE(role->has_value());
  // A single lookup is not disturbed by the NULL role of level 5 in the same guild, whereas the
  // listing below is.
  EXPECT_EQ(repo->GetRoleRewardForLevel(ctx, guild, 6)->value_or(0), 66);
  auto tmpl = repo->GetLevelUpMessage(ctx, guild);
  ASSERT_TRUE(tmpl.ok());
  EXPECT_EQ(*tmpl, settingsrepo::kDefaultLevelUpMessage);
  // ... but a listing cannot show a NULL role or level: the whole list fails.
  EXPECT_FALSE(repo->ListRoleRewards(ctx, guild, 25).ok());
  // A fresh guild keeps the NULL level apart from the NULL role above, which already makes the
  // first guild's listing fail.
  const std::int64_t guild2 = testsupport::UniqueGuildID();
  testsupport::ExecSQL("INSERT INTO kovra_relaxed.levelrewards VALUES (" + std::to_string(guild2) +
                       ", NULL, 7)");
  EXPECT_FALSE(repo->ListRoleRewards(ctx, guild2, 25).ok());
}

TEST(SettingsRepoErrors, AMissingTableIsAnErrorOfEveryOperation) {
  auto pool = pgtest::EmptySchemaPool();
  ASSERT_NE(pool, nullptr);
  auto repo = settingsrepo::NewRepo(pool);
  const auto ctx = Context::Background();
  auto on = repo->IsLevelSystemEnabled(ctx, 1);
  ASSERT_FALSE(on.ok());
  // Matching the server's text shows that the read failed on the missing table and not for some
  // other reason.
  EXPECT_NE(on.error().message().find("relation \"levelsettings\" does not exist"),
            std::string::npos)
      << on.error().message();
  EXPECT_FALSE(repo->SetLevelSystemEnabled(ctx, 1, true).ok());
  EXPECT_FALSE(repo->GetLevelupChannelID(ctx, 1).ok());
  EXPECT_FALSE(repo->SetLevelUpChannel(ctx, 1, 2).ok());
  EXPECT_FALSE(repo->GetRoleRewardForLevel(ctx, 1, 2).ok());
  EXPECT_FALSE(repo->SetRoleRewardForLevel(ctx, 1, 2, 3).ok());
  EXPECT_FALSE(repo->ListRoleRewards(ctx, 1, 25).ok());
  EXPECT_FALSE(repo->GetLevelUpMessage(ctx, 1).ok());
  // With the table but no row this write succeeds and stores nothing; without the table it has to
  // fail.
  EXPECT_FALSE(repo->SetLevelUpMessage(ctx, 1, "x").ok());
}

}  // namespace
