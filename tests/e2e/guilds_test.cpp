// Whole-process tests of a bot in several guilds: the real binary against the Discord emulator
// with a few guilds of its own, and the test database. What counts is which commands the emulator
// holds in each guild, what each guild's commands answer, what the bot stored and what it logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using fakediscord::CommandChange;
using fakediscord::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAdmin = "313000000000000001";
constexpr const char* kMember = "313000000000000002";
constexpr const char* kRunning = "Bot is running...\n";
const std::set<std::string> kAllNames = {"ping", "help", "slvl", "rank", "leaderboard", "rewards"};

// The emulator with `guilds` guilds of fresh ids, each with a text channel (its id plus one), an
// administrator and a member, and the bot run in a folder of its own.
class GuildsWorld {
 public:
  explicit GuildsWorld(int guilds, fakediscord::Options o = {}) : server_(o) {
    server_.AddUser({kAdmin, "ada", "0", "", "", false, false});
    server_.AddUser({kMember, "ben", "0", "", "", false, false});
    for (int k = 0; k < guilds; ++k) guilds_.push_back(AddGuild());
    server_.Start();
    dir_.WriteFile(".env", "# e2e run: configured through the environment\n");
  }

  ~GuildsWorld() {
    for (auto& p : bots_) {
      if (p->Running()) Stop(*p);
    }
    server_.Stop();
  }

  // A guild of a fresh id; `join`: while the bot runs, with the GUILD_CREATE Discord sends then.
  std::string AddGuild(bool join = false, bool commands_authorized = true) {
    const std::string id = std::to_string(testsupport::UniqueGuildID());
    fakediscord::GuildSpec g;
    g.id = id;
    g.name = "guild " + id;
    g.owner_id = kAdmin;
    g.channels = {{Channel(id), "general", 0, 0, "", fakediscord::ChannelAccess::kFull}};
    g.roles = {{id, "@everyone", fakediscord::kPermViewChannel | fakediscord::kPermSendMessages, 0,
                0, false}};
    g.commands_authorized = commands_authorized;
    if (join) {
      server_.JoinGuild(g);
    } else {
      server_.AddGuild(g);
    }
    server_.AddMember(id, {kAdmin, {}, "", fakediscord::kAllPermissions});
    server_.AddMember(id, {kMember, {}, "", std::nullopt});
    return id;
  }

  static std::string Channel(const std::string& guild) {
    return std::to_string(std::stoll(guild) + 1);
  }

  fakediscord::Server& discord() { return server_; }
  const std::vector<std::string>& guilds() const { return guilds_; }

  // Starts the bot with these settings over the usual ones and waits until it runs.
  testsupport::Process* Start(std::map<std::string, std::string> env) {
    testsupport::ProcessOptions p;
    p.program = testsupport::BotBinary();
    p.working_dir = dir_.path().string();
    p.env = testsupport::BotEnvironment(server_, guilds_.front(), testsupport::TestDatabaseURL());
    for (auto& [k, v] : env) p.env[k] = v;
    auto started = testsupport::Process::Start(p);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().message();
      return nullptr;
    }
    bots_.push_back(std::move(started).value());
    testsupport::Process* bot = bots_.back().get();
    if (!bot->WaitForStdout(kRunning, 30s)) {
      ADD_FAILURE() << "the bot did not start; its log:\n" << bot->Stderr();
      return nullptr;
    }
    return bot;
  }

  // SIGTERM and the orderly shutdown, which must end with status 0.
  static void Stop(testsupport::Process& bot) {
    bot.Signal(SIGTERM);
    const testsupport::ExitStatus status = bot.WaitOrKill(40s);
    EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << bot.Stderr();
  }

  fakediscord::InteractionSpec Slvl(const std::string& guild, const std::string& sub) const {
    fakediscord::InteractionSpec shape;
    shape.guild_id = guild;
    shape.channel_id = Channel(guild);
    shape.user_id = kAdmin;
    shape.command_name = "slvl";
    shape.options = Json::array({{{"name", sub}, {"type", 1}, {"options", Json::array()}}});
    shape.member_permissions = fakediscord::kAllPermissions;
    return shape;
  }

  // The content of the answer to the interaction, "" when none came.
  std::string Answer(const fakediscord::InteractionSpec& shape) {
    auto injected = server_.InjectInteraction(shape);
    auto reply = server_.WaitForReply(injected.id, 10s);
    return reply ? reply->data.value("content", "") : "";
  }

  // The names of the commands the emulator holds in the guild now.
  std::set<std::string> CommandNames(const std::string& guild) const {
    std::set<std::string> names;
    for (const Json& c : server_.Commands(guild)) names.insert(c.value("name", ""));
    return names;
  }

  // The names of the commands created (or deleted) in the guild so far.
  std::set<std::string> Changed(CommandChange change, const std::string& guild) const {
    std::set<std::string> names;
    for (const auto& e : server_.CommandLog()) {
      if (e.change == change && e.guild_id == guild) names.insert(e.name);
    }
    return names;
  }

  // Whether a message of kMember in the guild ends in a stored row within a bounded time.
  bool MessageEarnsXP(const std::string& guild) {
    server_.InjectMessage({guild, Channel(guild), kMember, "hello there", "", {}});
    const std::string sql =
        "SELECT xp FROM levels WHERE guild = " + guild + " AND user_id = " + kMember;
    for (int n = 0; n < 500; ++n) {
      if (!testsupport::QuerySQL(sql).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  fakediscord::Server server_;
  std::vector<std::string> guilds_;
  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<testsupport::Process>> bots_;
};

std::string Join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

TEST(GuildsTest, CommandsLevelingAndDeletionsInEveryListedGuild) {
  GuildsWorld w(2);
  const auto& g = w.guilds();
  testsupport::Process* bot = w.Start({{"GUILD_ID", g[0] + ", " + g[1]}});
  ASSERT_NE(bot, nullptr);
  for (const std::string& guild : g) {
    EXPECT_EQ(w.CommandNames(guild), kAllNames) << guild;
    EXPECT_EQ(w.Answer(w.Slvl(guild, "toggle")), "Leveling system enabled for this server.");
    EXPECT_TRUE(w.MessageEarnsXP(guild)) << guild << "\n" << bot->Stderr();
  }
  GuildsWorld::Stop(*bot);
  for (const std::string& guild : g) {
    EXPECT_EQ(w.Changed(CommandChange::kDeleted, guild), kAllNames) << guild;
    EXPECT_TRUE(w.CommandNames(guild).empty()) << guild;
  }
  EXPECT_THAT(bot->Stderr(), Not(HasSubstr("annot "))) << bot->Stderr();
}

TEST(GuildsTest, AGuildThatRefusesCommandsLeavesTheOthersWorking) {
  GuildsWorld w(2);
  const std::string refusing = w.AddGuild(false, false);
  const auto& g = w.guilds();
  testsupport::Process* bot = w.Start({{"GUILD_ID", Join({g[0], refusing, g[1]})}});
  ASSERT_NE(bot, nullptr);
  const auto lines = testsupport::LinesWith(bot->Stderr(), "Cannot create");
  ASSERT_EQ(lines.size(), kAllNames.size()) << bot->Stderr();
  for (const std::string& line : lines) {
    EXPECT_THAT(line, HasSubstr("command in guild " + refusing + ": ")) << line;
  }
  EXPECT_TRUE(w.CommandNames(refusing).empty());
  for (const std::string& guild : g) {
    EXPECT_EQ(w.CommandNames(guild), kAllNames) << guild;
    EXPECT_EQ(w.Answer(w.Slvl(guild, "toggle")), "Leveling system enabled for this server.");
  }
  GuildsWorld::Stop(*bot);
  for (const std::string& guild : g) {
    EXPECT_EQ(w.Changed(CommandChange::kDeleted, guild), kAllNames) << guild;
  }
  // Nothing was created there, so nothing is deleted there either.
  EXPECT_TRUE(w.Changed(CommandChange::kDeleted, refusing).empty());
}

}  // namespace
