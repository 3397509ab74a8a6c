// init-db, --help, --version and the usage errors of the administrative sub-commands, and the
// bot's refusal to start on a database without its tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/admin_helpers.hpp"

namespace {

using admintest::FreshDatabase;
using admintest::RunBot;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the bot's executable with different arguments and judges it from outside, by exit status,
// standard output and standard error. Each database test owns a FreshDatabase, passes its URL to
// RunBot and then reads the catalogs back, so a claim in the output is checked against what the
// server holds. The expected statuses are 0 for success, 1 for a run that fails and 2 for a
// command line that is refused. The query counts how many of the five tables exist: "5" after a
// full init-db, "1" where only the test's own table is there.
constexpr const char* kTableCount =
    "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename IN "
    "('levels', 'levelsettings', 'levelup', 'levelrewards', 'leftguilds')";

TEST(AdminInitDB, CreatesTheTablesOnAnEmptyDatabaseAndChangesNothingOnAComplete) {
  FreshDatabase db;
  auto first = RunBot({"init-db"}, db.url());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(
      first.out,
      "created: levels, levelsettings, levelup, levelrewards, leftguilds\nalready there: none\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(db.Value(kTableCount), "5");
  EXPECT_EQ(db.Value("SELECT count(*) FROM pg_indexes WHERE indexname = 'levels_rank_idx'"), "1");

  db.Exec("INSERT INTO levels VALUES (1, 2, 3, 4)");
  // A table or index that is dropped and created again gets a new oid, so an equal list after the
  // second run shows that nothing was rebuilt, even with the same names. Sorting by relname keeps
  // the two strings comparable.
  const std::string oids = db.Value(
      "SELECT string_agg(oid::text, ',' ORDER BY relname) FROM pg_class WHERE relnamespace = "
      "'public'::regnamespace");
  auto second = RunBot({"init-db"}, db.url());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(
      second.out,
      "created: none\nalready there: levels, levelsettings, levelup, levelrewards, leftguilds\n");
  EXPECT_EQ(db.Value("SELECT level || ':' || xp FROM levels"), "3:4");
  EXPECT_EQ(db.Value("SELECT string_agg(oid::text, ',' ORDER BY relname) FROM pg_class WHERE "
                     "relnamespace = 'public'::regnamespace"),
            oids);
}

TEST(AdminInitDB, ATableWithOtherColumnsIsReportedAndNeverAltered) {
  FreshDatabase db;
  // The name is one that init-db wants but the columns differ, so a check by name alone would
  // wrongly count the table as already there.
  db.Exec("CREATE TABLE levelup (guild_id bigint, channel text)");
  auto r = RunBot({"init-db"}, db.url());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("kovra-bot init-db: table levelup has other columns (guild_id "
                               "bigint, channel text)"));
  EXPECT_EQ(testsupport::SplitLines(r.err).size(), 1u) << r.err;
  // System columns have negative attnum values; the filter leaves just the declared ones.
  EXPECT_EQ(db.Value("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE "
                     "attrelid = 'levelup'::regclass AND attnum > 0"),
            "guild_id,channel");
  // The one table is the test's own: the mismatch kept the other four from being created.
  EXPECT_EQ(db.Value(kTableCount), "1");
}

TEST(AdminInitDB, TheBotStopsWithOneLineNamingAMissingTable) {
  FreshDatabase db;
  // With levels in place, levelsettings is the table named, and the other absent ones add no
  // further lines.
  db.Exec("CREATE TABLE levels (guild bigint, user_id bigint, level bigint, xp bigint)");
  testsupport::TempDir dir;
  // These settings let the run get past its configuration to the database check.
  dir.WriteFile(".env", "BOT_TOKEN=t\nAPP_ID=1\nGUILD_ID=2\n");
  auto r = RunBot({}, db.url(), {}, dir.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto lines = testsupport::SplitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_THAT(lines[0], HasSubstr("Error checking database: table levelsettings does not exist: "
                                  "create the tables with \"kovra-bot init-db\""));
}

TEST(AdminCLI, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
  };
  // An empty out_has matches any output, while an empty err_has demands an empty standard error.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "kovra-bot 1.0.0\n", ""},
      {{"--help"}, 0, "init-db", ""},
      {{"frobnicate"}, 2, "", "unknown command \"frobnicate\""},
      {{"init-db", "--bogus"}, 2, "", "kovra-bot init-db: unknown option \"--bogus\""},
      {{"export"}, 2, "", "kovra-bot export: needs --guild ID"},
      {{"export", "--guild", "12x"}, 2, "", "--guild \"12x\" is not an id"},
      {{"export", "--guild", "1", "--format", "xml"}, 2, "", "--format is json or csv"},
      {{"forget"}, 2, "", "needs --user ID or --guild ID"},
      {{"forget", "--user"}, 2, "", "--user needs a value"},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    // No database URL is given, so a usage error must be found before one is needed; otherwise the
    // status would be 1, not 2.
    auto r = RunBot(c.args, "");
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out_has)) << what;
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err_has)) << what;
      EXPECT_EQ(testsupport::SplitLines(r.err).size(), 1u) << what << ": " << r.err;
    }
  }
}

TEST(AdminCLI, ConnectionErrorsAreOneLineWithoutThePassword) {
  constexpr const char* kPassword = "Hunter2S3cretPw";
  const std::string port = std::to_string(testsupport::UnusedLocalPort());
  // The first two are well formed, as keywords and as a URI, and fail on connecting; the third
  // ends in a dbname without "=", so it fails while being parsed.
  const std::vector<std::string> hosts = {
      "host=127.0.0.1 port=" + port + " dbname=x user=x password=" + kPassword,
      "postgres://x:" + std::string(kPassword) + "@127.0.0.1:" + port + "/x",
      "host=127.0.0.1 password=" + std::string(kPassword) + " dbname",
  };
  for (const std::string& host : hosts) {
    auto r = RunBot({"init-db"}, host);
    EXPECT_EQ(r.status, 1) << host;
    EXPECT_THAT(r.err, HasSubstr("kovra-bot init-db: ")) << host;
    EXPECT_THAT(r.err, Not(HasSubstr(kPassword))) << r.err;
    EXPECT_EQ(testsupport::SplitLines(r.err).size(), 1u) << r.err;
  }
  auto unset = RunBot({"init-db"}, "");
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.err, "kovra-bot init-db: DB_HOST is not set\n");
}

}  // namespace
