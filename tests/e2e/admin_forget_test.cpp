// forget and export of the administrative sub-commands, and the refusal of the writing ones while
// a session of the bot is connected to the database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/admin_conn.hpp"
#include "e2e/admin_helpers.hpp"

namespace {

using admintest::FreshDatabase;
using admintest::RunBot;
using ::testing::HasSubstr;

// Two guilds (11, 12) and two users (21, 22) in each, with settings and rewards in both.
void Populate(const FreshDatabase& db) {
  // init-db creates the tables the inserts need. A failed ASSERT in a helper returns from the
  // helper alone, so the calling test goes on and its own checks fail as well.
  ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
  // A levels row is guild, user, level, XP. The NULLs cover a guild without a message, a level-up
  // channel or a reward role.
  db.Exec(
      "INSERT INTO levels VALUES (11, 21, 5, 10), (11, 22, 2, 0), (12, 21, 7, 1), (12, 22, 1, 1);"
      "INSERT INTO levelsettings VALUES (11, true, 'hi {mention}'), (12, false, NULL);"
      "INSERT INTO levelup VALUES (11, 31), (12, NULL);"
      "INSERT INTO levelrewards VALUES (11, 5, 41), (11, 10, 42), (12, 3, NULL)");
}

// Row counts in the order levels, levelsettings, levelup, levelrewards. Straight after Populate
// this is "4 2 2 3".
std::string Counts(const FreshDatabase& db) {
  return db.Value(
      "SELECT (SELECT count(*) FROM levels) || ' ' || (SELECT count(*) FROM levelsettings) || ' ' "
      "|| (SELECT count(*) FROM levelup) || ' ' || (SELECT count(*) FROM levelrewards)");
}

TEST(AdminForget, DeletesAUsersOrAGuildsRowsAndSaysWhat) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string left;  // rows of the four tables afterwards
  };
  // Users have rows in levels alone, so forgetting one leaves the other three counts as they were.
  // Forgetting guild 11 takes 2, 1, 1 and 2 rows, and "4 2 2 3" becomes "2 1 1 1". A user without
  // rows is no error: 0 rows are reported and the status is still 0.
  const std::vector<Case> cases = {
      {{"--user", "21"}, "deleted user 21 in every guild: 2 row(s) of levels\n", "2 2 2 3"},
      {{"--user", "21", "--guild", "12"},
       "deleted user 21 in guild 12: 1 row(s) of levels\n",
       "3 2 2 3"},
      {{"--guild", "11"},
       "deleted guild 11: levels 2, levelsettings 1, levelup 1, levelrewards 2 row(s)\n",
       "2 1 1 1"},
      {{"--user", "99"}, "deleted user 99 in every guild: 0 row(s) of levels\n", "4 2 2 3"},
  };
  for (const Case& c : cases) {
    // A new database for each case, because the expected counts start from the full set of rows.
    FreshDatabase db;
    Populate(db);
    std::vector<std::string> args = {"forget"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunBot(args, db.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Counts(db), c.left) << c.out;
  }
}

TEST(AdminForget, RefusedWhileTheBotIsConnectedUnlessForced) {
  FreshDatabase db;
  Populate(db);
  struct Case {
    std::string bot_session_name;  // the application_name of a session on the database
    std::string db_host_suffix;    // appended to the sub-command's DB_HOST
    bool refused;
  };
  // The sub-command looks for sessions under the application_name in its own DB_HOST, or
  // "kovra-bot" when that names none. So a "kovra-bot" session does not stop a command that looks
  // for "other". The name must match as a whole: "kovra-bot admin" is not taken for the bot.
  const std::vector<Case> cases = {
      {"kovra-bot", "", true},
      {"kovra-bot", "&application_name=other", false},
      {"other", "&application_name=other", true},
      {"kovra-bot admin", "", false},
  };
  for (const Case& c : cases) {
    // The session belongs to one pass of the loop. The refusal must report exactly 1 session, so
    // one left over from an earlier case would break the match.
    auto session = db::AdminConn::Open(db.url(), c.bot_session_name);
    ASSERT_TRUE(session.ok()) << session.error().message();
    // Read anew in each pass, because the cases share one database and those that are not refused
    // delete a row.
    const std::string before = Counts(db);
    // The suffix begins with "&", so the database URL must already have a query part for it to
    // extend.
    auto r = RunBot({"forget", "--user", "22", "--guild", "11"}, db.url() + c.db_host_suffix);
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << c.bot_session_name;
      EXPECT_THAT(r.err, HasSubstr("kovra-bot forget: the bot is connected to this database (1 "
                                   "session(s) named \"" +
                                   c.bot_session_name + "\")"));
      EXPECT_EQ(Counts(db), before);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  // This session would cause a refusal, as in the first case, so the success below is due to
  // --force.
  auto session = db::AdminConn::Open(db.url(), "kovra-bot");
  ASSERT_TRUE(session.ok());
  auto forced = RunBot({"forget", "--guild", "12", "--force"}, db.url());
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(db.Value("SELECT count(*) FROM levels WHERE guild = 12"), "0");
}

// The other refusals use a bare connection with a chosen name. Here the real bot runs, which
// proves that it connects under the name the sub-commands look for.
TEST(AdminForget, ARunningBotIsSeenAndRefusesTheWrite) {
  FreshDatabase db;
  Populate(db);
  testsupport::BotHarnessOptions options;
  options.database_url = db.url();
  testsupport::BotHarness bot(options);
  // Until the bot has started there may be no session to find, and the refusal could not be
  // expected.
  ASSERT_TRUE(bot.started()) << bot.Log();
  auto r = RunBot({"forget", "--guild", "11"}, db.url());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("named \"kovra-bot\")")) << r.err;
  EXPECT_EQ(Counts(db), "4 2 2 3");
}

TEST(AdminExport, WritesTheDocumentedShapes) {
  FreshDatabase db;
  Populate(db);
  auto json = RunBot({"export", "--guild", "11"}, db.url());
  EXPECT_EQ(json.status, 0) << json.err;
  // Compared byte for byte, so key order, spacing and the final newline are part of the format.
  // Ids are written as strings, which keeps large ones exact in readers that hold numbers as
  // doubles. The settings object joins levelsettings with the channel from levelup.
  EXPECT_EQ(json.out, R"({
  "kovra_bot_export": 1,
  "guild_id": "11",
  "settings": {"enabled": true, "message": "hi {mention}", "levelup_channel_id": "31"},
  "rewards": [
    {"level": 5, "role_id": "41"},
    {"level": 10, "role_id": "42"}
  ],
  "member_levels": [
    {"user_id": "21", "level": 5, "xp": 10},
    {"user_id": "22", "level": 2, "xp": 0}
  ]
}
)");
  auto empty = RunBot({"export", "--guild", "13"}, db.url());
  // A guild without any rows still gives the full shape, with nulls and empty lists, so a reader
  // needs no special case.
  EXPECT_EQ(empty.out, R"({
  "kovra_bot_export": 1,
  "guild_id": "13",
  "settings": {"enabled": null, "message": null, "levelup_channel_id": null},
  "rewards": [],
  "member_levels": []
}
)");
  auto csv = RunBot({"export", "--guild", "12", "--format", "csv"}, db.url());
  EXPECT_EQ(csv.status, 0) << csv.err;
  // CSV carries the members alone; settings and rewards are left out.
  EXPECT_EQ(csv.out, "user_id,level,level_xp\n21,7,1\n22,1,1\n");
}

}  // namespace
