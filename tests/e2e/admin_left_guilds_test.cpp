// FORGET_LEFT_GUILDS_AFTER against the emulator: a guild that removed the bot is forgotten once
// the time has passed, across a restart; an outage and a guild that added the bot back keep
// their rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/admin_helpers.hpp"

namespace {

using admintest::FreshDatabase;
using admintest::RunBot;
using namespace std::chrono_literals;
using fakediscord::Json;

constexpr const char* kRows =
    "SELECT (SELECT coalesce(string_agg(guild::text, ',' ORDER BY guild), '') FROM levels) || ' ' "
    "|| (SELECT count(*) FROM levelsettings) || ' ' || (SELECT count(*) FROM levelrewards) || ' ' "
    "|| (SELECT coalesce(string_agg(guild_id::text, ',' ORDER BY guild_id), '') FROM leftguilds)";

testsupport::BotHarnessOptions Options(const FreshDatabase& db, const std::string& after) {
  testsupport::BotHarnessOptions options;
  options.database_url = db.url();
  options.env = {{"FORGET_LEFT_GUILDS_AFTER", after}};
  return options;
}

TEST(LeftGuildsE2E, ARemovedGuildIsForgottenAfterTheTimeAcrossARestartAndTheOthersAreKept) {
  FreshDatabase db;
  ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
  // 51 removes the bot; 52 only has an outage; 53 removes the bot and adds it back.
  db.Exec(
      "INSERT INTO levels VALUES (51, 21, 1, 1), (52, 21, 1, 1), (53, 21, 1, 1);"
      "INSERT INTO levelsettings VALUES (51, true, NULL), (53, true, NULL);"
      "INSERT INTO levelrewards VALUES (51, 5, 41)");
  {
    // Long enough that nothing is due while this first run lasts.
    testsupport::BotHarness h(Options(db, "1h"));
    ASSERT_TRUE(h.started()) << h.Log();
    h.discord().Dispatch("GUILD_DELETE", Json{{"id", "51"}});
    h.discord().Dispatch("GUILD_DELETE", Json{{"id", "52"}, {"unavailable", true}});
    h.discord().Dispatch("GUILD_DELETE", Json{{"id", "53"}});
    ASSERT_TRUE(h.process()->WaitForStderr(
        "left guilds: guild 53 removed the bot; its rows will be deleted after 1h", 10s))
        << h.Log();
    fakediscord::GuildShape back;
    back.id = "53";
    h.discord().JoinGuild(back);
    ASSERT_TRUE(h.process()->WaitForStderr(
        "left guilds: guild 53 added the bot back; its rows are kept", 10s))
        << h.Log();
    EXPECT_EQ(testsupport::LinesWith(h.Log(), "guild 51 removed the bot").size(), 1u) << h.Log();
    EXPECT_TRUE(testsupport::LinesWith(h.Log(), "guild 52").empty()) << h.Log();
  }
  EXPECT_EQ(db.Value(kRows), "51,52,53 2 1 51");

  // The leaving time outlived the process; with a short setting the next run deletes the guild.
  testsupport::BotHarness h(Options(db, "2s"));
  ASSERT_TRUE(h.started()) << h.Log();
  ASSERT_TRUE(h.process()->WaitForStderr(
      "left guilds: guild 51 removed the bot more than 2s ago; its rows are deleted", 20s))
      << h.Log();
  EXPECT_EQ(db.Value(kRows), "52,53 1 0 ");
}

TEST(LeftGuildsE2E, TheBotNeedsTheTableWhenTheSettingIsOnAndRefusesABadValue) {
  FreshDatabase db;
  ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
  db.Exec("DROP TABLE leftguilds");
  testsupport::TempDir dir;
  dir.WriteFile(".env", "BOT_TOKEN=t\nAPP_ID=1\nGUILD_ID=2\n");
  struct Case {
    std::string value, line;
  };
  const Case cases[] = {
      {"30d",
       "Error checking database: table leftguilds does not exist: create the tables with "
       "\"kovra-bot init-db\""},
      {"30 days",
       "Error loading config: FORGET_LEFT_GUILDS_AFTER must be a whole number and a "
       "unit (s, m, h or d) of at most ten years, such as 30d, not \"30 days\""},
      {"0s", "Error loading config: FORGET_LEFT_GUILDS_AFTER must be"},
  };
  for (const Case& c : cases) {
    auto r = RunBot({}, db.url(), {{"FORGET_LEFT_GUILDS_AFTER", c.value}}, dir.path().string());
    EXPECT_EQ(r.status, 1) << c.value;
    ASSERT_EQ(testsupport::SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.line)) << c.value;
  }
}

}  // namespace
