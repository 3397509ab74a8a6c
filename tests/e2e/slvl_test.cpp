// /slvl end to end: the real binary, the Discord emulator and PostgreSQL; every write is checked
// in the database.

#include <gtest/gtest.h>

#include <string>

#include "support/bot_harness.hpp"
#include "support/pg.hpp"

namespace {

using fakediscord::Json;
using testsupport::BotHarness;
using testsupport::Opt;
using testsupport::QuerySQL;
using testsupport::SQLRows;
namespace w = testsupport::world;

// Answer to the sub-commands other than toggle while leveling is off. A guild with no settings row
// counts as off, so a fresh guild gets this text as well.
constexpr const char* kDisabled =
    "Leveling system is disabled on this server. Use /slvl toggle to enable it.";
constexpr const char* kNoPermission = "You don't have permission to manage leveling settings.";
// A single bit of the permission mask, 1 << 5 = 32. Passed alone it shows the least that opens
// /slvl; cleared from the full mask it shows that no other permission makes up for it.
constexpr std::uint64_t kManageGuild = 0x20;

// Runs a query with each $GUILD replaced by the harness's guild id, so that a test sees only its
// own guild's rows in the shared tables.
SQLRows Rows(const BotHarness& h, const std::string& sql_with_guild) {
  std::string sql = sql_with_guild;
  const std::string key = "$GUILD";
  // The search restarts from the beginning after each replacement. It ends because a guild id
  // never contains the key itself.
  for (auto pos = sql.find(key); pos != std::string::npos; pos = sql.find(key)) {
    sql.replace(pos, key.size(), h.guild());
  }
  return QuerySQL(sql);
}

std::string Cell(const SQLRows& rows, std::size_t row = 0, std::size_t col = 0) {
  if (row >= rows.size() || col >= rows[row].size()) return "<none>";
  return rows[row][col].value_or("<null>");
}

// Toggle flips the switch, so this enables leveling only in a guild where it is off; a second call
// would get the "disabled" answer and fail. The ASSERT returns from this helper alone, and the
// calling test goes on with the failure recorded.
void EnableLeveling(BotHarness& h) {
  ASSERT_EQ(h.InvokeEphemeral(h.Slvl("toggle")), "Leveling system enabled for this server.");
}

// Options for /slvl set. The level is taken as Json, so negative values pass through as they are.
Json SetOptions(const std::string& user, Json level) {
  return Json::array({Opt("user", 6, user), Opt("level", 4, std::move(level))});
}

TEST(SlvlE2E, ToggleSwitchesLevelingOnAndOffAndStoresTheSwitch) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  // No row exists yet, so the first toggle goes from a missing row to true, and the second from
  // true to false.
  EXPECT_TRUE(Rows(h, "SELECT 1 FROM levelsettings WHERE guild_id = $GUILD").empty());
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("toggle")), "Leveling system enabled for this server.");
  EXPECT_EQ(Cell(Rows(h, "SELECT levelsys FROM levelsettings WHERE guild_id = $GUILD")), "t");
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("toggle")), "Leveling system disabled for this server.");
  EXPECT_EQ(Cell(Rows(h, "SELECT levelsys FROM levelsettings WHERE guild_id = $GUILD")), "f");
  // Manage Server alone is enough, even while leveling is off.
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("toggle", Json::array(), w::kMember, kManageGuild)),
            "Leveling system enabled for this server.");
}

TEST(SlvlE2E, EverySubcommandNeedsManageServerWhateverElseTheMemberHolds) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  // Every bit of the full mask except Manage Server.
  const std::uint64_t all_but_manage = fakediscord::kAllPermissions & ~kManageGuild;
  const Json set = SetOptions(w::kMember, 5);
  for (int round = 0; round < 2; ++round) {  // leveling off, then on: the permission comes first
    for (const auto& [sub, options] : std::vector<std::pair<std::string, Json>>{
             {"toggle", Json::array()},
             {"set", set},
             {"set-channel", Json::array({Opt("channel", 7, w::kAnnounce)})},
             {"set-message", Json::array({Opt("message", 3, "hi {user}")})},
             {"set-reward", Json::array({Opt("level", 4, 5), Opt("role", 8, w::kRoleMember)})}}) {
      // With leveling off in round 0, a bot that looked at the switch first would answer that
      // leveling is disabled. With it on in round 1, a missed permission check would carry out the
      // write.
      EXPECT_EQ(h.InvokeEphemeral(h.Slvl(sub, options, w::kMember, all_but_manage)), kNoPermission)
          << sub;
      EXPECT_EQ(h.InvokeEphemeral(h.Slvl(sub, options, w::kMember, 0)), kNoPermission) << sub;
    }
    // Called after the first round only, since another toggle would switch leveling off again.
    if (round == 0) EnableLeveling(h);
  }
  // Nothing but the toggle above was written.
  EXPECT_TRUE(Rows(h, "SELECT 1 FROM levels WHERE guild = $GUILD").empty());
  EXPECT_TRUE(Rows(h, "SELECT 1 FROM levelup WHERE guild_id = $GUILD").empty());
  EXPECT_TRUE(Rows(h, "SELECT 1 FROM levelrewards WHERE guild_id = $GUILD").empty());
  EXPECT_EQ(
      Cell(Rows(h, "SELECT levelsys, message FROM levelsettings WHERE guild_id = $GUILD"), 0, 1),
      "<null>");
}

TEST(SlvlE2E, GuardsOutsideAGuildInAnUnparsableGuildAndWithLevelingOff) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  auto dm = h.Slvl("set", SetOptions(w::kMember, 5));
  dm.guild_id.clear();
  EXPECT_EQ(h.InvokeEphemeral(dm), kNoPermission);  // no member record outside a guild

  // A valid snowflake to Discord (unsigned), but beyond what the bot stores as a signed id.
  const std::string huge = "18446744073709551615";
  // The id is 2^64 - 1, while a signed 64-bit number ends at 9223372036854775807. The guild gets a
  // channel and a member of its own for the commands sent to it below.
  fakediscord::GuildSpec g;
  g.id = huge;
  g.name = "huge";
  g.owner_id = w::kAdmin;
  g.channels = {{"340000000000000010", "general", 0, 0, "", fakediscord::ChannelAccess::kFull}};
  h.discord().AddGuild(g);
  h.discord().AddMember(huge, {w::kAdmin, {}, "", std::nullopt});
  // Toggle does not depend on the switch while the other two do; all three must stop at the guild
  // id before that matters.
  for (const std::string& sub :
       {std::string("toggle"), std::string("set"), std::string("set-message")}) {
    // Toggle is given the message option too; the expected answer does not depend on it.
    auto shape = h.Slvl(
        sub, sub == "set" ? SetOptions(w::kMember, 5) : Json::array({Opt("message", 3, "x")}));
    // The command is built for the harness's own guild, then pointed at the huge one. The channel
    // has to move with it, as it belongs to that guild.
    shape.guild_id = huge;
    shape.channel_id = "340000000000000010";
    EXPECT_EQ(h.InvokeEphemeral(shape), "Invalid guild ID.") << sub;
  }

  // Leveling off (no settings row at all): every sub-command but toggle is refused.
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", SetOptions(w::kMember, 5))), kDisabled);
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-channel", Json::array({Opt("channel", 7, w::kGeneral)}))),
            kDisabled);
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-message", Json::array({Opt("message", 3, "x")}))),
            kDisabled);
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl(
                "set-reward", Json::array({Opt("level", 4, 1), Opt("role", 8, w::kRoleMember)}))),
            kDisabled);
  EXPECT_TRUE(Rows(h, "SELECT 1 FROM levels WHERE guild = $GUILD").empty());
  // Reading a missing row as "off" must not create one.
  EXPECT_TRUE(Rows(h, "SELECT 1 FROM levelsettings WHERE guild_id = $GUILD").empty());
}

TEST(SlvlE2E, SetStoresTheLevelWithZeroXPAndRefusesBots) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  EnableLeveling(h);
  // Starts from 77 XP, so that the later "12/0" shows the XP being reset and an existing row being
  // overwritten.
  testsupport::ExecSQL("INSERT INTO levels (guild, user_id, level, xp) VALUES (" + h.guild() +
                       ", " + w::kMember + ", 2, 77)");
  const std::string ben = w::kMember;
  auto level_of = [&](const std::string& user) {
    auto rows = Rows(h, "SELECT level, xp FROM levels WHERE guild = $GUILD AND user_id = " + user);
    return Cell(rows, 0, 0) + "/" + Cell(rows, 0, 1);
  };

  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", SetOptions(ben, 12))),
            "Level set to 12 for <@" + ben + ">.");
  EXPECT_EQ(level_of(ben), "12/0");
  // There is no lower bound: a negative level is stored as given.
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", SetOptions(ben, -3))),
            "Level set to -3 for <@" + ben + ">.");
  EXPECT_EQ(level_of(ben), "-3/0");

  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", SetOptions(w::kBotUser, 4))),
            "You can't set a bot's level.");
  // The refusal comes before any write, so the bot account has no row at all.
  EXPECT_EQ(level_of(w::kBotUser), "<none>/<none>");

  // A user Discord does not know: the lookup fails, the level is set on the id alone.
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", SetOptions(w::kGhost, 4))),
            std::string("Level set to 4 for <@") + w::kGhost + ">.");
  EXPECT_EQ(level_of(w::kGhost), "4/0");
  // When the lookup of a bot account fails, nothing tells it is a bot: it is set like anyone.
  h.discord().QueueFault("GET", std::string("/api/v10/users/") + w::kBotUser,
                         fakediscord::Fault::Status(404, 10013, "Unknown User"), 10);
  // The fault is queued for ten requests, so a repeated lookup would meet the 404 as well.
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", SetOptions(w::kBotUser, 6))),
            std::string("Level set to 6 for <@") + w::kBotUser + ">.");
  EXPECT_EQ(level_of(w::kBotUser), "6/0");
  // Drops what is left of the ten queued faults, so that later lookups get normal answers.
  h.discord().ClearFaults();

  // With both options absent the user is the one reported, so it is checked before the level.
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", Json::array())), "Missing user option.");
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", Json::array({Opt("level", 4, 5)}))),
            "Missing user option.");
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", Json::array({Opt("user", 6, ben)}))),
            "Missing level option.");
  // Still the level from the earlier command: the incomplete ones changed nothing.
  EXPECT_EQ(level_of(ben), "-3/0");
}

TEST(SlvlE2E, SetChannelSetMessageAndSetRewardStoreWhatTheyAnswer) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  EnableLeveling(h);

  EXPECT_EQ(
      h.InvokeEphemeral(h.Slvl("set-channel", Json::array({Opt("channel", 7, w::kAnnounce)}))),
      std::string("Level up channel set to <#") + w::kAnnounce + ">.");
  EXPECT_EQ(Cell(Rows(h, "SELECT levelup_channel_id FROM levelup WHERE guild_id = $GUILD")),
            w::kAnnounce);
  // A channel Discord does not know is stored by its id all the same.
  EXPECT_EQ(h.InvokeEphemeral(
                h.Slvl("set-channel", Json::array({Opt("channel", 7, "320000000000000099")}))),
            "Level up channel set to <#320000000000000099>.");
  EXPECT_EQ(Cell(Rows(h, "SELECT levelup_channel_id FROM levelup WHERE guild_id = $GUILD")),
            "320000000000000099");
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-channel", Json::array())), "Missing channel option.");

  // The spaces at both ends are deliberate: the text must be stored untrimmed and with its
  // placeholders unexpanded.
  const std::string custom = "  Well done {user}: level {level}! ";
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-message", Json::array({Opt("message", 3, custom)}))),
            "Level up message set.");
  EXPECT_EQ(Cell(Rows(h, "SELECT message FROM levelsettings WHERE guild_id = $GUILD")), custom);
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-message", Json::array({Opt("message", 3, "")}))),
            "Level up message set.");
  // An empty message does not store an empty text; it puts the default one in place of the custom
  // one.
  EXPECT_EQ(Cell(Rows(h, "SELECT message, levelsys FROM levelsettings WHERE guild_id = $GUILD")),
            "GG {user}, you reached level {level}!");
  // The switch shares its row with the message, so setting the message must leave it on.
  EXPECT_EQ(
      Cell(Rows(h, "SELECT message, levelsys FROM levelsettings WHERE guild_id = $GUILD"), 0, 1),
      "t");
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-message", Json::array())), "Missing message option.");

  auto reward = [&](Json level, const std::string& role) {
    return h.Slvl("set-reward",
                  Json::array({Opt("level", 4, std::move(level)), Opt("role", 8, role)}));
  };
  EXPECT_EQ(h.InvokeEphemeral(reward(5, w::kRoleMember)),
            std::string("Reward set: level 5 -> <@&") + w::kRoleMember + ">");
  // Same level, another role: this replaces the first reward instead of adding a second one for
  // level 5.
  EXPECT_EQ(h.InvokeEphemeral(reward(5, w::kRoleVeteran)),
            std::string("Reward set: level 5 -> <@&") + w::kRoleVeteran + ">");
  // A role that no longer exists is stored by its id.
  EXPECT_EQ(h.InvokeEphemeral(reward(0, "330000000000000999")),
            "Reward set: level 0 -> <@&330000000000000999>");
  auto rewards = Rows(h,
                      "SELECT levelreq, role FROM levelrewards WHERE guild_id = $GUILD "
                      "ORDER BY levelreq");
  // Three rewards were accepted but two rows remain, since both for level 5 share one. The ORDER
  // BY puts level 0 first, which fixes the row numbers used below.
  ASSERT_EQ(rewards.size(), 2u);
  EXPECT_EQ(Cell(rewards, 0, 0) + " " + Cell(rewards, 0, 1), "0 330000000000000999");
  EXPECT_EQ(Cell(rewards, 1, 0) + " " + Cell(rewards, 1, 1), std::string("5 ") + w::kRoleVeteran);
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-reward", Json::array())), "Missing level option.");
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-reward", Json::array({Opt("role", 8, w::kRoleMember)}))),
            "Missing level option.");
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-reward", Json::array({Opt("level", 4, 7)}))),
            "Missing role option.");
  // The three incomplete commands above added no row.
  EXPECT_EQ(Rows(h, "SELECT 1 FROM levelrewards WHERE guild_id = $GUILD").size(), 2u);
}

TEST(SlvlE2E, UnknownSubcommandIsRefusedAndNoOptionGetsNoAnswer) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  // Leveling is off here, yet the answer is not the "disabled" one: an unknown name is refused
  // before the switch counts. The next case shows that names are matched with their case.
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("reset")), "Invalid subcommand.");
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("Toggle")), "Invalid subcommand.");
  EXPECT_TRUE(h.InvokeExpectingSilence(h.Command("slvl")));
  // Had "Toggle" been taken for toggle, a settings row would exist by now.
  EXPECT_TRUE(Rows(h, "SELECT 1 FROM levelsettings WHERE guild_id = $GUILD").empty());
  // The bot is still there and answers afterwards.
  EXPECT_EQ(h.InvokeEphemeral(h.Slvl("toggle")), "Leveling system enabled for this server.");
}

TEST(SlvlE2E, UnreadableSettingsAreReportedByEveryCommandThatChecksTheSwitch) {
  // A schema whose tables have none of the bot's columns: the process starts (the tables
  // exist), every read fails.
  const std::string schema = "e2e_missing_tables_" + std::to_string(testsupport::UniqueGuildID());
  testsupport::ExecSQL("CREATE SCHEMA " + schema);
  for (const char* table : {"levels", "levelsettings", "levelup", "levelrewards"}) {
    testsupport::ExecSQL("CREATE TABLE " + schema + "." + table + " (unrelated integer)");
  }
  {
    // The inner scope destroys the harness before the schema its bot uses is dropped.
    testsupport::BotHarnessOptions options;
    options.database_url = testsupport::DatabaseURLWithSearchPath(schema);
    BotHarness h(options);
    ASSERT_TRUE(h.started());
    const std::string failed = "Failed to load leveling settings.";
    EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set", SetOptions(w::kMember, 5))), failed);
    EXPECT_EQ(h.InvokeEphemeral(h.Slvl("set-message", Json::array({Opt("message", 3, "x")}))),
              failed);
    // These commands are not part of /slvl but check the same switch, so they report the same
    // failure.
    EXPECT_EQ(h.InvokeEphemeral(h.Command("leaderboard")), failed);
    EXPECT_EQ(h.InvokeEphemeral(h.Command("rewards")), failed);
    EXPECT_EQ(h.InvokeEphemeral(h.Command("rank")), failed);
    // Toggle changes the switch rather than checking it, and so has a failure text of its own.
    EXPECT_EQ(h.InvokeEphemeral(h.Slvl("toggle")), "Failed to toggle leveling system.");
  }
  // CASCADE takes the four tables along; PostgreSQL refuses to drop a schema that still holds
  // objects without it.
  testsupport::ExecSQL("DROP SCHEMA " + schema + " CASCADE");
}

}  // namespace
