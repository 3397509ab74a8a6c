// import of the administrative sub-commands: every format from its fixture, the conversion and
// conflict rules, validation before any write, --dry-run, and the round trip through export.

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

// Guild 11's members as user:level:xp, ordered by user. string_agg over no rows is NULL, so
// coalesce turns an empty guild into an empty string.
constexpr const char* kMembers =
    "SELECT coalesce(string_agg(user_id || ':' || level || ':' || xp, ' ' ORDER BY user_id), '') "
    "FROM levels WHERE guild = 11";
// A NULL role is shown as "-". Without the inner coalesce the joined text would be NULL and
// string_agg would drop that level unseen.
constexpr const char* kRewards =
    "SELECT coalesce(string_agg(levelreq || ':' || coalesce(role::text, '-'), ' ' ORDER BY "
    "levelreq), '') FROM levelrewards WHERE guild_id = 11";

// The path starts from the source folder because RunBot starts the binary in an empty temporary
// folder, where a relative path would find nothing.
std::string Fixture(const std::string& name) {
  return std::string(KOVRA_SOURCE_DIR) + "/tests/admin/fixtures/" + name;
}

// Puts the sub-command and guild 11 in front, so that callers pass just options and files.
std::vector<std::string> Import(std::vector<std::string> args) {
  args.insert(args.begin(), {"import", "--guild", "11"});
  return args;
}

TEST(AdminImport, EveryFormatFromItsFixture) {
  struct Case {
    std::string file;
    std::vector<std::string> options;
    std::string members;
    std::string rewards;
  };
  // By default the level is kept and the XP within it becomes 0; with --keep xp both are worked
  // out from the XP total, which is why user 22 is at level 9 in one row and 10 in another. The
  // bot's own exports already hold level and XP within the level, so both survive either way.
  // own.json also brings its rewards without --rewards, while players.json and levels.json are
  // given the option.
  const std::vector<Case> cases = {
      {"members.csv", {}, "21:2:0 22:9:0", ""},
      {"members.csv", {"--keep", "xp"}, "21:2:50 22:10:0", ""},
      {"xp_array.json", {"--keep", "xp"}, "21:2:50 22:10:0", ""},
      {"players.json", {"--rewards"}, "21:2:0 22:9:0", "5:41"},
      {"players.json", {"--keep", "xp"}, "21:2:50 22:10:0", ""},
      {"levels.json", {"--rewards"}, "21:2:0 22:9:0", "5:41"},
      {"members.json", {"--keep", "xp"}, "21:2:50 22:10:0", ""},
      {"members.json", {"--format", "members"}, "21:2:0 22:9:0", ""},
      {"users.json", {"--keep", "xp", "--format", "users"}, "21:2:50 22:10:0", ""},
      {"own.json", {"--keep", "xp"}, "21:2:50 22:9:7", "5:41"},
      {"own.csv", {}, "21:2:50 22:9:7", ""},
  };
  for (const Case& c : cases) {
    FreshDatabase db;
    ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
    std::vector<std::string> args = c.options;
    args.push_back(Fixture(c.file));
    auto r = RunBot(Import(args), db.url());
    EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
    // Each case has its own database, so both members are new and no conflict rule comes into
    // play.
    EXPECT_THAT(r.out, HasSubstr("imported 2 member(s) from 1 file(s) into guild 11: new 2"))
        << c.file;
    EXPECT_EQ(db.Value(kMembers), c.members) << c.file;
    EXPECT_EQ(db.Value(kRewards), c.rewards) << c.file;
  }
}

TEST(AdminImport, KeepAndOnConflictRules) {
  struct Case {
    std::string keep, on_conflict, summary, members;
  };
  // With --keep level the file gives 4:0, 2:0, 7:0 and 1:0. With --keep xp each 100 XP makes a
  // level here, so 990 gives 9:90, 0 gives 0:0, 310 gives 3:10 and 150 gives 1:50. Level is
  // compared first, then XP, so 3:10 over 3:30 counts as lowered. Under max a lower or equal row
  // counts as kept; under replace just an equal one does. User 24 is new under each rule.
  const std::vector<Case> cases = {
      {"level", "max", "new 1, raised 1, lowered 0, kept 2, skipped 0",
       "21:5:10 22:2:0 23:7:0 24:1:0"},
      {"level", "replace", "new 1, raised 1, lowered 1, kept 1, skipped 0",
       "21:4:0 22:2:0 23:7:0 24:1:0"},
      {"level", "skip", "new 1, raised 0, lowered 0, kept 0, skipped 3",
       "21:5:10 22:2:0 23:3:30 24:1:0"},
      {"xp", "max", "new 1, raised 1, lowered 0, kept 2, skipped 0",
       "21:9:90 22:2:0 23:3:30 24:1:50"},
      {"xp", "replace", "new 1, raised 1, lowered 2, kept 0, skipped 0",
       "21:9:90 22:0:0 23:3:10 24:1:50"},
      {"xp", "skip", "new 1, raised 0, lowered 0, kept 0, skipped 3",
       "21:5:10 22:2:0 23:3:30 24:1:50"},
  };
  testsupport::TempDir dir;
  const std::string file =
      dir.WriteFile("m.csv", "user_id,level,xp\n21,4,990\n22,2,0\n23,7,310\n24,1,150\n");
  for (const Case& c : cases) {
    FreshDatabase db;
    ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
    // User 24 is left out here on purpose of the "new 1" count; the other three give each rule a
    // conflict to settle.
    db.Exec("INSERT INTO levels VALUES (11, 21, 5, 10), (11, 22, 2, 0), (11, 23, 3, 30)");
    auto r = RunBot(Import({"--keep", c.keep, "--on-conflict", c.on_conflict, file}), db.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported 4 member(s) from 1 file(s) into guild 11: " + c.summary + "\n")
        << c.keep << " " << c.on_conflict;
    EXPECT_EQ(db.Value(kMembers), c.members) << c.keep << " " << c.on_conflict;
  }
}

TEST(AdminImport, EachFaultIsRefusedWithItsPlaceAndNothingIsWritten) {
  struct Case {
    std::string name, content, fault;
  };
  const std::vector<Case> cases = {
      {"a.csv", "user_id,level\n21,1\nx,2\n", "a.csv:3: user_id \"x\" is not an id"},
      {"a.csv", "user_id,level\n21,-1\n", "a.csv:2: level \"-1\" is not a whole number"},
      {"a.csv", "user_id,level\n21,9223372036854775808\n", "a.csv:2: level"},
      {"a.csv", "id,level\n1,2\n", "a.csv:1: the header names no user_id column"},
      {"a.csv", "user_id,level\n21\n", "a.csv:2: 1 field(s), the header names 2"},
      {"b.json", R"({"members": [{"id": 9007199254740993, "level": 1}]})",
       "b.json: $.members[0].id: 9007199254740993 is above 2^53 and has lost digits"},
      {"b.json", R"({"players": [{"id": "21", "level": 2.5}]})",
       "b.json: $.players[0].level: 2.5 is not a whole number"},
      {"b.json", R"({"levels": [{"userId": "21", "level": 1}, {"userId": "22", "level": -3}]})",
       "b.json: $.levels[1].level: -3 is negative"},
      {"b.json", R"({"levels": [{"userId": "21"}]})", "b.json: $.levels[0]: no level"},
      {"b.json", R"([{"id": "21", "xp": 5}])",
       "b.json: holds XP totals only (xp-array format, no levels): use --keep xp"},
      {"b.json", R"({"players": [{"id": "21", "level": 1},)", "b.json: parse error"},
      {"b.json", R"({"page": 1})", "b.json: no member list"},
      {"b.json", R"({"members": [{"id": "21", "level": 1}, {"id": "21", "level": 2}]})",
       "b.json: $.members[1]: user 21 again with other values than at b.json: $.members[0]"},
  };
  for (const Case& c : cases) {
    FreshDatabase db;
    ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
    testsupport::TempDir dir;
    const std::string ok = dir.WriteFile("ok.csv", "user_id,level\n30,1\n");
    const std::string bad = dir.WriteFile(c.name, c.content);
    // The good file comes first, so its user 30 would be in the table if files were written as
    // they are read. Running inside the folder lets the files be named without a path, and the
    // expected faults begin with just that name.
    auto r =
        RunBot({"import", "--guild", "11", "ok.csv", c.name}, db.url(), {}, dir.path().string());
    EXPECT_EQ(r.status, 1) << c.content;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("kovra-bot import: " + c.fault)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("kovra-bot import: nothing was written (1 fault(s))")) << r.err;
    // Counts the whole table, not one guild, so a row written under another guild would show up
    // too.
    EXPECT_EQ(db.Value("SELECT count(*) FROM levels"), "0") << c.content;
  }
}

TEST(AdminImport, AtMostTwentyFaultsAreReported) {
  FreshDatabase db;
  ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
  testsupport::TempDir dir;
  std::string csv = "user_id,level\n";
  // Thirty bad rows are well past the limit of 20, so a full count would differ clearly from a
  // capped one.
  for (int i = 0; i < 30; ++i) csv += "x,1\n";
  const std::string file = dir.WriteFile("many.csv", csv);
  auto r = RunBot(Import({file}), db.url());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testsupport::LinesWith(r.err, "is not an id").size(), 20u) << r.err;
  // The count is 20 and not 30 because reading ends at the limit; the message says so, and the
  // user can tell that more faults may follow.
  EXPECT_THAT(r.err, HasSubstr("nothing was written (20 fault(s), reading stopped there)"));
}

TEST(AdminImport, DryRunWritesNothingAndShowsTheTopTen) {
  FreshDatabase db;
  ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
  // User 21 already stands above the level 2 in the file, so the default rule, which acts as max,
  // has a row to keep.
  db.Exec("INSERT INTO levels VALUES (11, 21, 5, 10)");
  auto r = RunBot(Import({"--dry-run", "--rewards", Fixture("players.json")}), db.url());
  EXPECT_EQ(r.status, 0) << r.err;
  // The ranking shows the merged result and not the file: 22 comes in at level 9, and 21 appears
  // with the stored level 5 and 10 XP.
  EXPECT_EQ(r.out,
            "would import 2 member(s) from 1 file(s) into guild 11: new 1, raised 0, lowered 0, "
            "kept 1, skipped 0\n"
            "reward roles: 1 level(s) set\n"
            "top ten after the import:\n"
            "   1. 22 level 9, 0 XP\n"
            "   2. 21 level 5, 10 XP\n"
            "dry run: nothing was written\n");
  // User 22 and the reward role were reported above but must be absent from the tables.
  EXPECT_EQ(db.Value(kMembers), "21:5:10");
  EXPECT_EQ(db.Value(kRewards), "");
}

TEST(AdminImport, RoundTripThroughExportGivesTheSameBytes) {
  FreshDatabase db;
  ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
  // Values that are easily damaged on the way: a user id above 2^53, a message with quotes,
  // backslashes and a letter outside ASCII, and a reward level without a role.
  db.Exec(
      "INSERT INTO levels VALUES (11, 21, 5, 10), (11, 22, 2, 0), (11, 9007199254740993, 1, 99);"
      "INSERT INTO levelsettings VALUES (11, false, 'Gratulation, {mention} \"\\\\\" \u00e9');"
      "INSERT INTO levelup VALUES (11, 31);"
      "INSERT INTO levelrewards VALUES (11, 5, 41), (11, 10, NULL)");
  testsupport::TempDir dir;
  // JSON has to go first. It restores settings and rewards after the forget, while CSV brings back
  // members alone and would leave nothing for the reward check.
  for (const std::string format : {"json", "csv"}) {
    auto before = RunBot({"export", "--guild", "11", "--format", format}, db.url());
    ASSERT_EQ(before.status, 0) << before.err;
    const std::string file = dir.WriteFile("export." + format, before.out);
    // Emptying the guild first makes the second export depend on the import; otherwise the old
    // rows would give the same bytes even if nothing had been imported.
    auto forget = RunBot({"forget", "--guild", "11"}, db.url());
    ASSERT_EQ(forget.status, 0) << forget.err;
    // No --keep or --rewards is passed: an export of the bot is recognised and taken over in full.
    auto import = RunBot(Import({file}), db.url());
    EXPECT_EQ(import.status, 0) << import.err;
    auto after = RunBot({"export", "--guild", "11", "--format", format}, db.url());
    EXPECT_EQ(after.out, before.out) << format;
    if (format == "json") {
      // The level without a role must come back as a row with NULL, not vanish.
      EXPECT_EQ(db.Value(kRewards), "5:41 10:-");
    }
  }
}

TEST(AdminImport, RefusedWhileTheBotIsConnectedUnlessForced) {
  FreshDatabase db;
  ASSERT_EQ(RunBot({"init-db"}, db.url()).status, 0);
  // An idle connection under the bot's name is enough, as the check goes by session name. It stays
  // open to the end of the test, so the second import succeeds through --force and not because the
  // session went away.
  auto bot = db::AdminConn::Open(db.url(), "kovra-bot");
  ASSERT_TRUE(bot.ok()) << bot.error().message();
  auto refused = RunBot(Import({Fixture("own.csv")}), db.url());
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("kovra-bot import: the bot is connected to this database"));
  EXPECT_EQ(db.Value(kMembers), "");
  auto forced = RunBot(Import({"--force", Fixture("own.csv")}), db.url());
  EXPECT_EQ(forced.status, 0) << forced.err;
  // The same rows as own.csv gives without a session, so --force lifts the refusal and changes
  // nothing else in the result.
  EXPECT_EQ(db.Value(kMembers), "21:2:50 22:9:7");
}

}  // namespace
