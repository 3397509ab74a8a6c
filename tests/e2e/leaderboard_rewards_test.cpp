// /leaderboard and /rewards end to end: rows written straight into PostgreSQL, embeds read from
// what the Discord emulator received.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/pg.hpp"

namespace {

using fakediscord::Json;
using testsupport::BotHarness;
namespace w = testsupport::world;

// The same text is expected when the guild has no levelsettings row and when its row holds
// levelsys = false; the last test covers both.
constexpr const char* kDisabled =
    "Leveling system is disabled on this server. Use /slvl toggle to enable it.";
constexpr int kColour = 16096779;

// Tests that expect an embed call this first: without the row, /leaderboard and /rewards answer
// kDisabled.
void Enable(BotHarness& h) {
  testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + h.guild() +
                       ", true)");
}

// The values go into the SQL unquoted, so `user` must be a plain decimal id. Negative levels and
// XP work as they stand.
void AddLevel(BotHarness& h, const std::string& user, long long level, long long xp) {
  testsupport::ExecSQL("INSERT INTO levels (guild, user_id, level, xp) VALUES (" + h.guild() +
                       ", " + user + ", " + std::to_string(level) + ", " + std::to_string(xp) +
                       ")");
}

// The one embed of a public reply; fails the test on any other shape.
Json PublicEmbed(const std::optional<fakediscord::InteractionReply>& reply) {
  // A missing reply records no failure here. The empty object makes the caller's checks fail
  // instead, since value() then yields "" where a title or description is expected.
  if (!reply) return Json::object();
  EXPECT_EQ(reply->type, 4);
  EXPECT_FALSE(reply->multipart);
  // Flags may be absent or 0. An ephemeral reply carries 64 and fails here. contains() comes first
  // so that the key is read only when it is there.
  EXPECT_FALSE(reply->data.contains("flags") && reply->data["flags"].get<int>() != 0)
      << reply->data.dump();
  EXPECT_EQ(reply->data.value("content", ""), "");
  if (!reply->data.contains("embeds") || reply->data["embeds"].size() != 1) {
    ADD_FAILURE() << "expected one embed: " << reply->data.dump();
    return Json::object();
  }
  Json embed = reply->data["embeds"][0];
  EXPECT_EQ(embed.value("color", 0), kColour);
  // These keys must be left out altogether: contains() is also true for a key sent as null or as
  // an empty string.
  for (const char* unset : {"url", "timestamp", "footer", "image", "thumbnail", "author"}) {
    EXPECT_FALSE(embed.contains(unset)) << unset << " in " << embed.dump();
  }
  return embed;
}

// Flattens each field into one string, so that a single vector comparison checks number, order,
// text and layout. A field named "Level 1" with the value "<@&360000000000000001>" and inline set
// becomes "Level 1 | <@&360000000000000001> | inline"; an absent inline reads the same as false.
std::vector<std::string> FieldLines(const Json& embed) {
  std::vector<std::string> out;
  for (const auto& f : embed.value("fields", Json::array())) {
    out.push_back(f.value("name", "") + " | " + f.value("value", "") +
                  (f.value("inline", false) ? " | inline" : ""));
  }
  return out;
}

TEST(LeaderboardE2E, ShowsTheTopTenInRankOrderWithUsernamesOrMentions) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  Enable(h);
  EXPECT_EQ(h.InvokeEphemeral(h.Command("leaderboard", Json::array(), w::kMember, 0)),
            "No leaderboard data yet.");

  // Twelve members; ada and ben tie on level and XP (ada has the lower id).
  AddLevel(h, w::kMember, 9, 50);
  // Ben's row went in before ada's, so ada at rank 4 and ben at rank 5 show that the tie is
  // settled by the lower id, not by the order of insertion.
  AddLevel(h, w::kAdmin, 9, 50);
  AddLevel(h, w::kLegacy, 12, 0);
  AddLevel(h, w::kGhost, 10, 99);
  AddLevel(h, w::kAnimated, 9, 51);
  for (int k = 0; k < 7; ++k) {
    // XP rises while the level falls, so ranking by XP first would give another order. Five
    // members rank above these seven, which leaves room for k = 0 to 4: k = 4 is level 1 with 40
    // XP at rank 10, while levels 0 and -1 drop off.
    AddLevel(h, std::to_string(350000000000000000LL + k), 5 - k, 10 * k);  // levels 5 .. -1
  }
  // The lookup of ben fails: his mention stands in for the name.
  h.discord().QueueFault("GET", std::string("/api/v10/users/") + w::kMember,
                         fakediscord::Fault::Status(404, 10013, "Unknown User"), 10);
  // Drops the requests made so far, the earlier empty leaderboard's included, so that the lookups
  // gathered below belong to this one reply.
  h.discord().ClearRecords();
  auto reply = h.Invoke(h.Command("leaderboard", Json::array(), w::kMember, 0));
  Json embed = PublicEmbed(reply);
  EXPECT_EQ(embed.value("title", ""), "Leaderboard");
  EXPECT_EQ(embed.value("description", ""), "These are the top 10 users in the server");
  EXPECT_EQ(FieldLines(embed),
            (std::vector<std::string>{
                "1. cy | Level: **12** | XP: **0**",
                std::string("2. <@") + w::kGhost + "> | Level: **10** | XP: **99**",
                "3. dee | Level: **9** | XP: **51**",
                "4. ada | Level: **9** | XP: **50**",
                std::string("5. <@") + w::kMember + "> | Level: **9** | XP: **50**",
                "6. <@350000000000000000> | Level: **5** | XP: **0**",
                "7. <@350000000000000001> | Level: **4** | XP: **10**",
                "8. <@350000000000000002> | Level: **3** | XP: **20**",
                "9. <@350000000000000003> | Level: **2** | XP: **30**",
                "10. <@350000000000000004> | Level: **1** | XP: **40**",
            }));

  // One lookup per entry, in rank order.
  std::vector<std::string> looked_up;
  for (const auto& r : h.discord().Requests()) {
    // rfind with position 0 matches only at the start of the path, which makes it a prefix test;
    // what follows the prefix is the user id.
    if (r.method == "GET" && r.path.rfind("/api/v10/users/", 0) == 0) {
      looked_up.push_back(r.path.substr(std::string("/api/v10/users/").size()));
    }
  }
  // The count is a lower bound and only the ends are compared, rank 1 and rank 10, so a lookup
  // sent more than once in between does not fail the test.
  ASSERT_GE(looked_up.size(), 10u);
  EXPECT_EQ(looked_up.front(), w::kLegacy);
  EXPECT_EQ(looked_up.back(), "350000000000000004");
}

TEST(LeaderboardE2E, CountsTheEntriesItShowsAndKeepsSigns) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  Enable(h);
  AddLevel(h, w::kAdmin, 3, 5);
  // This row goes in before the level 0 row but must come out below it, with both minus signs kept
  // in the text.
  AddLevel(h, w::kMember, -2, -7);
  AddLevel(h, w::kLegacy, 0, 0);
  Json embed = PublicEmbed(h.Invoke(h.Command("leaderboard")));
  EXPECT_EQ(embed.value("description", ""), "These are the top 3 users in the server");
  EXPECT_EQ(FieldLines(embed), (std::vector<std::string>{"1. ada | Level: **3** | XP: **5**",
                                                         "2. cy | Level: **0** | XP: **0**",
                                                         "3. ben | Level: **-2** | XP: **-7**"}));
}

TEST(RewardsE2E, ListsTheLowestTwentyFiveRewardsInline) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  Enable(h);
  EXPECT_EQ(h.InvokeEphemeral(h.Command("rewards", Json::array(), w::kMember, 0)),
            "No rewards configured yet.");
  // Thirty rewards, written highest level first; the role ids need not exist on Discord.
  for (int level = 30; level >= 1; --level) {
    // The role id carries the level in its last digits (level 7 gets 360000000000000007), so a
    // reward paired with the wrong role shows up in the comparison.
    testsupport::ExecSQL("INSERT INTO levelrewards (guild_id, levelreq, role) VALUES (" +
                         h.guild() + ", " + std::to_string(level) + ", " +
                         std::to_string(360000000000000000LL + level) + ")");
  }
  Json embed = PublicEmbed(h.Invoke(h.Command("rewards", Json::array(), w::kMember, 0)));
  EXPECT_EQ(embed.value("title", ""), "Level Rewards");
  EXPECT_EQ(embed.value("description", ""), "Roles granted when you reach a level.");
  std::vector<std::string> want;
  // Ascending order, although the rows went in descending. Levels 26 to 30 must be missing, as a
  // Discord embed holds at most 25 fields.
  for (int level = 1; level <= 25; ++level) {
    want.push_back("Level " + std::to_string(level) + " | <@&" +
                   std::to_string(360000000000000000LL + level) + "> | inline");
  }
  EXPECT_EQ(FieldLines(embed), want);
}

TEST(LeaderboardRewardsE2E, RefusedOutsideAGuildAndWhileLevelingIsOff) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  // With a member and a reward stored, a refusal cannot be confused with the answers for empty
  // tables. Enable is not called, so the first loop runs without a settings row.
  AddLevel(h, w::kAdmin, 3, 5);
  testsupport::ExecSQL("INSERT INTO levelrewards (guild_id, levelreq, role) VALUES (" + h.guild() +
                       ", 1, " + w::kRoleMember + ")");
  for (const char* command : {"leaderboard", "rewards"}) {
    EXPECT_EQ(h.InvokeEphemeral(h.Command(command)), kDisabled) << command;
    auto dm = h.Command(command);
    // Without a guild id the command counts as sent from a DM. Its answer differs from kDisabled
    // although leveling is not enabled either.
    dm.guild_id.clear();
    EXPECT_EQ(h.InvokeEphemeral(dm), "This command can only be used in a server.") << command;
  }
  // Now the row exists but says false, which must read the same as no row at all.
  testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + h.guild() +
                       ", false)");
  for (const char* command : {"leaderboard", "rewards"}) {
    EXPECT_EQ(h.InvokeEphemeral(h.Command(command)), kDisabled) << command;
  }
}

}  // namespace
