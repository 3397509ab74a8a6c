// Whole-process tests of the message path: the real bot against the Discord emulator and the
// test database. Messages go in through the Gateway; what counts is what the bot stored and what
// it called on Discord's REST API.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/http_probe.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::BotHarness;
namespace world = testsupport::world;

struct Member {
  long long level = 0;
  long long xp = 0;
};

// The member's stored row, if any.
std::optional<Member> StoredRow(const std::string& guild, const std::string& user) {
  auto rows = testsupport::QuerySQL("SELECT level, xp FROM levels WHERE guild = " + guild +
                                    " AND user_id = " + user);
  if (rows.empty()) return std::nullopt;
  return Member{std::stoll(*rows[0][0]), std::stoll(*rows[0][1])};
}

// Polls the database until the member's row satisfies `want` (bounded).
std::optional<Member> WaitForRow(const std::string& guild, const std::string& user,
                                 bool (*want)(const Member&), std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto row = StoredRow(guild, user);
    if (row && want(*row)) return row;
    if (std::chrono::steady_clock::now() >= deadline) return row;
    std::this_thread::sleep_for(20ms);
  }
}

bool AnyRow(const Member&) { return true; }

void SwitchOn(const std::string& guild) {
  testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + guild +
                       ", true) ON CONFLICT (guild_id) DO UPDATE SET levelsys = true");
}

void PutMember(const std::string& guild, const std::string& user, int level, int xp) {
  testsupport::ExecSQL("INSERT INTO levels (guild, user_id, level, xp) VALUES (" + guild + ", " +
                       user + ", " + std::to_string(level) + ", " + std::to_string(xp) + ")");
}

// Count of REST requests whose method matches and whose path contains `part`, and the position
// of the first one in the log (-1 if none).
struct Seen {
  int count = 0;
  int first = -1;
  int status = 0;
};
Seen Requests(const fakediscord::Server& s, const std::string& method, const std::string& part) {
  Seen seen;
  auto log = s.Requests();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].method == method && log[i].path.find(part) != std::string::npos) {
      if (seen.first < 0) {
        seen.first = static_cast<int>(i);
        seen.status = log[i].status;
      }
      ++seen.count;
    }
  }
  return seen;
}

class MessagesE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.started()); }

  fakediscord::MessageSpec Msg(const std::string& author,
                               const std::string& channel = world::kGeneral) {
    return fakediscord::MessageSpec{h_.guild(), channel, author, "hello there", "", {}};
  }

  // A member of another guild, switched on, whose row shows that the bot has started every
  // handler of what was injected before it (the Gateway delivers in order and the handlers start
  // in that order); then its metrics show when the last of them, and what it sent in the
  // background, has ended.
  void Sentinel() {
    const std::string other = std::to_string(testsupport::UniqueGuildID());
    SwitchOn(other);
    h_.discord().InjectMessage({other, world::kGeneral, world::kLegacy, "sentinel", "", {}});
    ASSERT_TRUE(WaitForRow(other, world::kLegacy, AnyRow, 10s)) << h_.Log();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string metrics;
    for (;;) {
      metrics = testsupport::HttpGet(metrics_port_, "/metrics").body;
      if (Gauge(metrics, "kovra_handler_tasks_in_flight{lane=\"message\"}") == 0 &&
          Gauge(metrics, "kovra_handler_queue_depth{lane=\"message\"}") == 0 &&
          Gauge(metrics, "kovra_rest_background_requests") == 0) {
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << metrics << "\nbot log:\n"
                                                            << h_.Log();
      std::this_thread::sleep_for(20ms);
    }
  }

  // The value of one series in a metrics page; -1 when it is missing.
  static double Gauge(const std::string& metrics, const std::string& series) {
    for (const std::string& line : testsupport::SplitLines(metrics)) {
      if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
          line[series.size()] == ' ') {
        return std::stod(line.substr(series.size() + 1));
      }
    }
    return -1;
  }

  std::string LevelUpMention(const std::string& user, int level) {
    return "GG <@" + user + ">, you reached level " + std::to_string(level) + "!";
  }

  static testsupport::BotHarnessOptions WithMetrics(int port) {
    testsupport::BotHarnessOptions o;
    o.env["HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port);
    return o;
  }

  const int metrics_port_ = testsupport::UnusedLocalPort();
  BotHarness h_{WithMetrics(metrics_port_)};
};

TEST_F(MessagesE2E, LevelingOffCreatesNoRow) {
  h_.discord().InjectMessage(Msg(world::kMember));
  Sentinel();
  EXPECT_FALSE(StoredRow(h_.guild(), world::kMember)) << h_.Log();
  EXPECT_TRUE(h_.discord().Messages().empty());
}

TEST_F(MessagesE2E, AFirstMessageCreatesLevelZeroWithOneToThreeXP) {
  SwitchOn(h_.guild());
  h_.discord().InjectMessage(Msg(world::kMember));
  auto row = WaitForRow(h_.guild(), world::kMember, AnyRow, 10s);
  ASSERT_TRUE(row) << h_.Log();
  EXPECT_EQ(row->level, 0);
  EXPECT_GE(row->xp, 1);
  EXPECT_LE(row->xp, 3);
  Sentinel();
  EXPECT_TRUE(h_.discord().Messages().empty()) << "no level-up, so nothing is announced";
}

TEST_F(MessagesE2E, ALevelUpIsAnnouncedWithTheDefaultTemplateInTheMessagesChannel) {
  SwitchOn(h_.guild());
  PutMember(h_.guild(), world::kMember, 4, 99);  // level 4 never rolls: the next message levels
  h_.discord().InjectMessage(Msg(world::kMember));
  ASSERT_TRUE(h_.discord().WaitForMessages(1, 10s)) << h_.Log();
  auto sent = h_.discord().Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel_id, world::kGeneral);
  EXPECT_EQ(sent[0].content, LevelUpMention(world::kMember, 5));
  EXPECT_TRUE(sent[0].embeds.empty());
  auto row = StoredRow(h_.guild(), world::kMember);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->level, 5);
  EXPECT_EQ(row->xp, 0);

  // The announcement comes back as the bot's own message, which must earn nothing; and no
  // reward is set, so no role call is made.
  Sentinel();
  EXPECT_FALSE(StoredRow(h_.guild(), h_.discord().options().bot_user.id));
  EXPECT_EQ(Requests(h_.discord(), "PUT", "/roles/").count, 0);
  EXPECT_EQ(h_.discord().Messages().size(), 1u);
}

TEST_F(MessagesE2E, ALevelUpUsesTheStoredTemplateAndTheLevelUpChannel) {
  SwitchOn(h_.guild());
  const std::string g = h_.guild();
  testsupport::ExecSQL(
      "UPDATE levelsettings SET message = '{user} hit {level}, {user}!' "
      "WHERE guild_id = " +
      g);
  testsupport::ExecSQL("INSERT INTO levelup (guild_id, levelup_channel_id) VALUES (" + g + ", " +
                       world::kAnnounce + ")");
  PutMember(g, world::kMember, 2, 99);
  h_.discord().InjectMessage(Msg(world::kMember));
  ASSERT_TRUE(h_.discord().WaitForMessages(1, 10s)) << h_.Log();
  auto sent = h_.discord().Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel_id, world::kAnnounce);
  const std::string mention = std::string("<@") + world::kMember + ">";
  EXPECT_EQ(sent[0].content, mention + " hit 3, " + mention + "!");
}

TEST_F(MessagesE2E, TheRewardRoleIsAddedAfterTheAnnouncement) {
  SwitchOn(h_.guild());
  testsupport::ExecSQL("INSERT INTO levelrewards (guild_id, levelreq, role) VALUES (" + h_.guild() +
                       ", 5, " + world::kRoleVeteran + ")");
  PutMember(h_.guild(), world::kMember, 4, 99);
  h_.discord().InjectMessage(Msg(world::kMember));
  ASSERT_TRUE(h_.discord().WaitFor([&] { return !h_.discord().RoleGrants().empty(); }, 10s))
      << h_.Log();
  auto grants = h_.discord().RoleGrants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].guild_id, h_.guild());
  EXPECT_EQ(grants[0].user_id, world::kMember);
  EXPECT_EQ(grants[0].role_id, world::kRoleVeteran);
  auto sent = Requests(h_.discord(), "POST", "/channels/" + std::string(world::kGeneral));
  auto role = Requests(h_.discord(), "PUT", std::string("/roles/") + world::kRoleVeteran);
  ASSERT_EQ(sent.count, 1);
  ASSERT_EQ(role.count, 1);
  EXPECT_LT(sent.first, role.first) << "the role came before the announcement";
}

TEST_F(MessagesE2E, TheRewardRoleIsAddedAlsoWhenTheAnnouncementFails) {
  SwitchOn(h_.guild());
  testsupport::ExecSQL("INSERT INTO levelrewards (guild_id, levelreq, role) VALUES (" + h_.guild() +
                       ", 5, " + world::kRoleMember + ")");
  h_.discord().SetChannelAccess(world::kGeneral, fakediscord::ChannelAccess::kNoSend);
  PutMember(h_.guild(), world::kMember, 4, 99);
  h_.discord().InjectMessage(Msg(world::kMember));
  ASSERT_TRUE(h_.discord().WaitFor([&] { return !h_.discord().RoleGrants().empty(); }, 10s))
      << h_.Log();
  auto sent = Requests(h_.discord(), "POST", "/channels/" + std::string(world::kGeneral));
  EXPECT_EQ(sent.status, 403);
  EXPECT_TRUE(h_.discord().Messages().empty());
  EXPECT_EQ(h_.discord().RoleGrants()[0].role_id, world::kRoleMember);
  // A failed announcement is not logged.
  EXPECT_EQ(h_.Log().find("Failed"), std::string::npos) << h_.Log();
}

TEST_F(MessagesE2E, AFailedRoleGrantWritesExactlyTheLogLine) {
  SwitchOn(h_.guild());
  // The admin role sits above the bot's highest role: Discord refuses the grant.
  testsupport::ExecSQL("INSERT INTO levelrewards (guild_id, levelreq, role) VALUES (" + h_.guild() +
                       ", 5, " + world::kRoleAdmin + ")");
  PutMember(h_.guild(), world::kMember, 4, 99);
  h_.discord().InjectMessage(Msg(world::kMember));
  const std::string want = "Failed to add role reward: guild=" + h_.guild() +
                           " user=" + world::kMember + " role=" + world::kRoleAdmin + " err=";
  EXPECT_TRUE(h_.process()->WaitForStderr(want, 10s)) << h_.Log();
  Sentinel();
  std::vector<std::string> matching;
  for (const std::string& line : testsupport::SplitLines(h_.Log())) {
    if (line.find("Failed to add role reward") != std::string::npos) matching.push_back(line);
  }
  ASSERT_EQ(matching.size(), 1u) << h_.Log();
  const std::string& line = matching[0];
  // "YYYY/MM/DD HH:MM:SS " then the message, with the error's own text after "err=".
  constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GT(line.size(), kStamp.size() + want.size()) << line;
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    if (kStamp[i] == 'd') {
      EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    } else {
      EXPECT_EQ(line[i], kStamp[i]) << line;
    }
  }
  EXPECT_EQ(line.substr(kStamp.size(), want.size()), want) << line;
  EXPECT_NE(line.find("Missing Permissions"), std::string::npos) << line;
  EXPECT_TRUE(h_.discord().RoleGrants().empty());
  EXPECT_EQ(h_.discord().Messages().size(), 1u);  // the announcement went out before
}

TEST_F(MessagesE2E, BotsAndDirectMessagesChangeNothing) {
  SwitchOn(h_.guild());
  // A bot at the brink of a level-up: handled as a member it would level and be announced.
  PutMember(h_.guild(), world::kBotUser, 4, 99);
  h_.discord().InjectMessage(Msg(world::kBotUser));
  const std::string dm = h_.discord().OpenDm(world::kAnimated);
  h_.discord().InjectMessage({"", dm, world::kAnimated, "hi in private", "", {}});
  Sentinel();
  auto bot = StoredRow(h_.guild(), world::kBotUser);
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->level, 4);
  EXPECT_EQ(bot->xp, 99);
  // A direct message has no guild; had it been handled, its guild id would have parsed as 0.
  EXPECT_FALSE(StoredRow("0", world::kAnimated));
  EXPECT_FALSE(StoredRow(h_.guild(), world::kAnimated));
  EXPECT_TRUE(h_.discord().Messages().empty());
}

}  // namespace
