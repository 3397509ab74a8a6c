// A backlog of level-up announcements in a busy channel: Discord lets a channel take only so many
// messages, and the bot must go on answering commands while its announcements wait, lose none of
// them, and grant each reward role only after its announcement.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/pg.hpp"

namespace {

using namespace std::chrono_literals;
using fakediscord::Json;
using testsupport::BotHarness;
namespace w = testsupport::world;

// A member whose next message levels up to 5, announced in kAnnounce, rewarded with kRoleMember.
std::string MemberID(int n) { return std::to_string(350000000000000000LL + n); }

std::string Announcement(const std::string& user) {
  return "GG <@" + user + ">, you reached level 5!";
}

class BacklogE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.started()); }

  // `members` members one message short of level 5, in a guild that announces in kAnnounce and
  // rewards level 5.
  void SeedMembers(int members) {
    const std::string g = h_.guild();
    testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + g + ", true)");
    testsupport::ExecSQL("INSERT INTO levelup (guild_id, levelup_channel_id) VALUES (" + g + ", " +
                         w::kAnnounce + ")");
    testsupport::ExecSQL("INSERT INTO levelrewards (guild_id, levelreq, role) VALUES (" + g +
                         ", 5, " + w::kRoleMember + ")");
    std::string rows;
    for (int n = 0; n < members; ++n) {
      const std::string id = MemberID(n);
      h_.discord().AddUser({id, "member" + std::to_string(n), "0", "", "", false, false});
      h_.discord().AddMember(g, {id, {}, "", std::nullopt});
      rows += (n ? ", (" : "(") + g + ", " + id + ", 4, 99)";
    }
    testsupport::ExecSQL("INSERT INTO levels (guild, user_id, level, xp) VALUES " + rows);
  }

  void PostOneMessageEach(int members) {
    for (int n = 0; n < members; ++n) {
      h_.discord().InjectMessage({h_.guild(), w::kGeneral, MemberID(n), "hello", "", {}});
    }
  }

  // Every role grant was preceded by the announcement of the same member's level-up, and no
  // member was announced or granted twice (a request refused with a 429 and sent again counts
  // once). Returns the members granted.
  std::size_t ExpectEachGrantAfterItsAnnouncement() {
    std::map<std::string, int> announced, granted;
    for (const auto& r : h_.discord().Requests()) {
      if (r.method == "POST" &&
          r.path.find("/channels/" + std::string(w::kAnnounce)) != std::string::npos &&
          r.status == 200 && r.json) {
        const std::string content = r.json->value("content", "");
        const std::size_t at = content.find("<@");
        const std::string user = at == std::string::npos ? "" : content.substr(at + 2, 18);
        EXPECT_EQ(content, Announcement(user));
        ++announced[user];
      } else if (r.method == "PUT" && r.path.find("/roles/") != std::string::npos &&
                 r.status == 204) {
        const std::string user = r.path.substr(r.path.find("/members/") + 9, 18);
        EXPECT_EQ(announced[user], 1) << "role of " << user << " granted before its announcement";
        ++granted[user];
      }
    }
    for (const auto& [user, n] : announced) EXPECT_EQ(n, 1) << user << " announced twice";
    for (const auto& [user, n] : granted) EXPECT_EQ(n, 1) << user << " granted twice";
    return granted.size();
  }

  // Levels up `members` members, one message each, and expects every level-up announced once
  // and rewarded once after it, and nothing logged.
  void ExpectEveryLevelUpAnnouncedAndRewardedOnce(int members) {
    SeedMembers(members);
    // One level-up first, so that the bot knows the routes' limits before the crowd comes.
    h_.discord().InjectMessage({h_.guild(), w::kGeneral, MemberID(0), "hello", "", {}});
    ASSERT_TRUE(h_.discord().WaitFor([&] { return h_.discord().RoleGrants().size() == 1; }, 10s))
        << h_.Log();
    for (int n = 1; n < members; ++n) {
      h_.discord().InjectMessage({h_.guild(), w::kGeneral, MemberID(n), "hello", "", {}});
    }
    const auto all = static_cast<std::size_t>(members);
    ASSERT_TRUE(h_.discord().WaitFor([&] { return h_.discord().RoleGrants().size() >= all; }, 60s))
        << "grants: " << h_.discord().RoleGrants().size() << "; bot log:\n"
        << h_.Log();

    auto sent = h_.discord().MessagesIn(w::kAnnounce);
    std::map<std::string, int> per_member;
    for (const auto& m : sent) ++per_member[m.content];
    EXPECT_EQ(sent.size(), all);
    for (int n = 0; n < members; ++n) {
      EXPECT_EQ(per_member[Announcement(MemberID(n))], 1) << MemberID(n);
    }
    EXPECT_EQ(ExpectEachGrantAfterItsAnnouncement(), all);
    for (const auto& g : h_.discord().RoleGrants()) EXPECT_EQ(g.role_id, w::kRoleMember);
    auto rows = testsupport::QuerySQL("SELECT count(*) FROM levels WHERE guild = " + h_.guild() +
                                      " AND level = 5 AND xp = 0");
    EXPECT_EQ(rows[0][0], std::to_string(members));
    EXPECT_EQ(h_.Log().find("Failed to add role reward"), std::string::npos) << h_.Log();
  }

  BotHarness h_;
};

TEST_F(BacklogE2E, PingAnswersWithinASecondWhileFiveHundredAnnouncementsWaitForTheirChannel) {
  constexpr int kMembers = 500;
  h_.discord().SetChannelRateLimit(w::kAnnounce, 1, 1000ms);
  SeedMembers(kMembers);
  PostOneMessageEach(kMembers);
  // Two announcements out means the channel's limit is being waited for.
  ASSERT_TRUE(
      h_.discord().WaitFor([&] { return h_.discord().MessagesIn(w::kAnnounce).size() >= 2; }, 10s))
      << h_.Log();

  for (int i = 0; i < 3; ++i) {
    auto reply = h_.Invoke(h_.Command("ping", Json::array(), w::kMember, std::nullopt), 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, Json({{"content", "Pong!"}}));
    EXPECT_LT(reply->latency, 1000ms) << "/ping waited behind the announcements";
  }
  EXPECT_LT(h_.discord().MessagesIn(w::kAnnounce).size(), 50u) << "the backlog did not last";
  // The reward follows the announcement also while the channel holds them back.
  ASSERT_TRUE(h_.discord().WaitFor([&] { return h_.discord().RoleGrants().size() >= 2; }, 10s))
      << h_.Log();
  EXPECT_GE(ExpectEachGrantAfterItsAnnouncement(), 2u);
}

TEST_F(BacklogE2E, NoAnnouncementOrRoleIsLostInABacklog) {
  // 200 announcements and 200 grants wait for the global limit of 50 requests a second.
  ExpectEveryLevelUpAnnouncedAndRewardedOnce(200);
}

// Concurrent senders would overrun a bucket they have learnt and give up after repeated 429s;
// one request of a bucket in flight at a time keeps every announcement.
TEST_F(BacklogE2E, NoAnnouncementOrRoleIsLostWhileABusyChannelHoldsThemBack) {
  h_.discord().SetChannelRateLimit(w::kAnnounce, 10, 100ms);
  ExpectEveryLevelUpAnnouncedAndRewardedOnce(200);
}

}  // namespace
