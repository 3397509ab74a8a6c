// Whole-process tests of sharding: the real bot against the Discord emulator with guilds spread
// over several shards, and the test database. What counts is what the emulator saw (identifies,
// resumes, command requests), what the bot stored, and what it logged.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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
using std::chrono::milliseconds;

constexpr const char* kAuthor = "312000000000000001";
constexpr milliseconds kStart{30000};

// A world of `guilds` guilds whose ids are one shard apart: for a count that divides 16, guild k
// falls on shard k % count. Guild 0, on shard 0, is the bot's home guild (GUILD_ID).
class ShardWorld {
 public:
  ShardWorld(fakediscord::Options o, int guilds) : server_(o) {
    // Moved down to shard 0 of every count that divides 16; the low 22 bits, which keep it
    // unique, stay.
    long long base = testsupport::UniqueGuildID();
    base -= ((base >> 22) % 16) << 22;
    server_.AddUser(fakediscord::UserSpec{kAuthor, "writer", "0", "", "", false, false});
    for (int k = 0; k < guilds; ++k) {
      const std::string id = std::to_string(base + (static_cast<long long>(k) << 22));
      fakediscord::GuildSpec g;
      g.id = id;
      g.name = "guild " + std::to_string(k);
      g.owner_id = kAuthor;
      g.channels = {{Channel(id), "general", 0, 0, "", fakediscord::ChannelAccess::kFull}};
      g.roles = {{id, "@everyone", fakediscord::kPermViewChannel | fakediscord::kPermSendMessages,
                  0, 0, false}};
      server_.AddGuild(g);
      server_.AddMember(id, {kAuthor, {}, "", std::nullopt});
      guilds_.push_back(id);
    }
    server_.Start();
    workdir_.WriteFile(".env", "# e2e run: configured through the environment\n");
  }

  ~ShardWorld() {
    for (auto& b : bots_) StopBot(*b);
    server_.Stop();
  }

  static std::string Channel(const std::string& guild) {
    return std::to_string(std::stoll(guild) + 1);
  }

  fakediscord::Server& discord() { return server_; }
  const std::vector<std::string>& guilds() const { return guilds_; }
  const std::string& home() const { return guilds_.front(); }

  // Starts a bot process with these extra settings; null (and a failure) when it cannot run.
  testsupport::Process* StartBot(std::map<std::string, std::string> env = {}) {
    testsupport::ProcessOptions p;
    p.program = testsupport::BotBinary();
    p.working_dir = workdir_.path().string();
    p.env = testsupport::BotEnvironment(server_, home(), testsupport::TestDatabaseURL());
    for (auto& [k, v] : env) p.env[k] = v;
    auto started = testsupport::Process::Start(p);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().message();
      return nullptr;
    }
    bots_.push_back(std::move(*started));
    return bots_.back().get();
  }

  // Starts a bot and waits until it runs.
  testsupport::Process* RunningBot(std::map<std::string, std::string> env = {}) {
    auto* b = StartBot(std::move(env));
    if (b == nullptr) return nullptr;
    if (!b->WaitForStdout("Bot is running...\n", kStart)) {
      ADD_FAILURE() << "the bot did not start; its log:\n" << b->Stderr();
      return nullptr;
    }
    return b;
  }

  // SIGTERM, and the orderly exit every run must end with.
  static void StopBot(testsupport::Process& b) {
    if (!b.Running()) return;
    // The bot takes over SIGTERM just after it prints that it runs; a test that stops it at
    // once could otherwise meet the signal's default action in between.
    std::this_thread::sleep_for(200ms);
    b.Signal(SIGTERM);
    const auto status = b.WaitOrKill(std::chrono::seconds(15));
    EXPECT_TRUE(status.Exited(0)) << status.Describe() << "; log:\n" << b.Stderr();
  }

  void SwitchOnEverywhere() {
    for (const auto& g : guilds_) {
      testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + g +
                           ", true) ON CONFLICT (guild_id) DO UPDATE SET levelsys = true");
    }
  }

  // Sends one message into each guild and waits until each earned its author a row.
  ::testing::AssertionResult EveryGuildEarns(milliseconds timeout = 15000ms) {
    for (const auto& g : guilds_) {
      server_.InjectMessage({g, Channel(g), kAuthor, "hello from " + g, "", {}});
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::set<std::string> missing(guilds_.begin(), guilds_.end());
    while (!missing.empty()) {
      for (auto it = missing.begin(); it != missing.end();) {
        auto rows = testsupport::QuerySQL("SELECT xp FROM levels WHERE guild = " + *it +
                                          " AND user_id = " + kAuthor);
        it = rows.empty() ? std::next(it) : missing.erase(it);
      }
      if (missing.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure()
               << missing.size() << " guilds earned nothing, e.g. " << *missing.begin();
      }
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionSuccess();
  }

  int CommandRequests(const std::string& method) const {
    int n = 0;
    for (const auto& r : server_.Requests()) {
      if (r.method == method && r.path.find("/commands") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  fakediscord::Server server_;
  std::vector<std::string> guilds_;
  testsupport::TempDir workdir_;
  std::vector<std::unique_ptr<testsupport::Process>> bots_;
};

fakediscord::Options Sharded(int recommended, int max_concurrency = 1) {
  fakediscord::Options o;
  o.heartbeat_interval = milliseconds(1000);
  o.recommended_shards = recommended;
  o.max_concurrency = max_concurrency;
  o.identify_interval = milliseconds(300);
  return o;
}

// The emulator refuses an IDENTIFY sooner than its window after the last of the bucket. The bot
// paces by the time it sends, the emulator by the time it reads, so the bot's window is longer by
// what a busy machine may add to one trip and not to the next.
constexpr int kBotWindowMs = 500;
const std::map<std::string, std::string> kShortWindow = {
    {"SHARD_IDENTIFY_WINDOW_MS", std::to_string(kBotWindowMs)}};

std::vector<std::string> Warnings(fakediscord::Server& s) { return s.Warnings(); }

TEST(ShardE2E, OneShardIdentifiesByteForByteAsAnUnshardedClientAndLogsNothingNew) {
  ShardWorld w(Sharded(1), 3);
  auto* bot = w.RunningBot();
  ASSERT_NE(bot, nullptr);
  std::vector<fakediscord::GatewayFrame> identifies;
  for (auto& f : w.discord().ClientFrames()) {
    if (f.op == 2) identifies.push_back(f);
  }
  ASSERT_EQ(identifies.size(), 1u);
  EXPECT_EQ(identifies[0].raw,
            R"({"d":{"intents":3243773,"properties":{"browser":"kovra","device":"kovra",)"
            R"("os":"linux"},"token":")" +
                w.discord().auth_header() + R"("},"op":2})");
  const std::string log = bot->Stderr();
  EXPECT_EQ(log.find("shard"), std::string::npos) << log;
  EXPECT_EQ(w.CommandRequests("POST"), 6);
  ShardWorld::StopBot(*bot);
  EXPECT_EQ(w.CommandRequests("DELETE"), 6);
  for (const auto& warn : Warnings(w.discord())) ADD_FAILURE() << "emulator: " << warn;
}

TEST(ShardE2E, SixteenShardsOfFourBucketsIdentifyInFourWavesInShardOrder) {
  ShardWorld w(Sharded(16, 4), 16);
  auto* bot = w.RunningBot(kShortWindow);
  ASSERT_NE(bot, nullptr);
  auto log = w.discord().IdentifyLog();
  ASSERT_EQ(log.size(), 16u) << bot->Stderr();
  std::map<int, fakediscord::Clock::time_point> at;
  for (const auto& r : log) {
    EXPECT_EQ(r.shard_count, 16);
    EXPECT_TRUE(at.emplace(r.shard_id, r.time).second) << "shard " << r.shard_id << " twice";
  }
  ASSERT_EQ(at.size(), 16u);
  for (int id = 4; id < 16; ++id) {
    // The same bucket never sooner than the emulator's window.
    EXPECT_GE(at[id] - at[id - 4], milliseconds(300)) << "shard " << id;
  }
  // Four waves, not sixteen: the whole start took about three windows.
  EXPECT_LT(at[15] - at[0], milliseconds(kBotWindowMs * 3 + 4000));
  EXPECT_NE(bot->Stderr().find("16 of 16 shards ready"), std::string::npos) << bot->Stderr();
  for (const auto& warn : Warnings(w.discord())) ADD_FAILURE() << "emulator: " << warn;
}

TEST(ShardE2E, MessagesInGuildsOnEveryShardEarnXP) {
  ShardWorld w(Sharded(4, 2), 8);
  w.SwitchOnEverywhere();
  auto* bot = w.RunningBot(kShortWindow);
  ASSERT_NE(bot, nullptr);
  EXPECT_TRUE(w.EveryGuildEarns()) << bot->Stderr();
  // The commands' guild is on shard 0 of 4, which this process runs.
  EXPECT_EQ(w.discord().Commands(w.home()).size(), 6u);
}

TEST(ShardE2E, ADroppedShardResumesAloneAndTheOthersKeepTheirSessions) {
  ShardWorld w(Sharded(4, 4), 8);
  w.SwitchOnEverywhere();
  auto* bot = w.RunningBot(kShortWindow);
  ASSERT_NE(bot, nullptr);
  const auto before = w.discord().SessionIds();
  ASSERT_EQ(before.size(), 4u);
  w.discord().DropGateway(2);
  ASSERT_TRUE(w.discord().WaitFor([&] { return w.discord().ResumeCount(2) == 1; }, 10000ms))
      << bot->Stderr();
  EXPECT_EQ(w.discord().SessionIds(), before);
  for (int id : {0, 1, 3}) EXPECT_EQ(w.discord().ResumeCount(id), 0) << "shard " << id;
  EXPECT_EQ(w.discord().IdentifyCount(), 4);
  EXPECT_TRUE(w.EveryGuildEarns()) << bot->Stderr();
  for (const auto& warn : Warnings(w.discord())) ADD_FAILURE() << "emulator: " << warn;
}

TEST(ShardE2E, TwoProcessesSplitTheShardsOverOneDatabaseAndOneOwnsTheCommands) {
  ShardWorld w(Sharded(1, 2), 8);
  w.SwitchOnEverywhere();
  auto env = kShortWindow;
  env["SHARD_COUNT"] = "4";
  env["SHARD_IDS"] = "2-3";
  auto* other = w.RunningBot(env);  // started first: it must not touch the commands
  ASSERT_NE(other, nullptr);
  // Processes share no identify pace: an operator starts them a window apart (the emulator
  // answers a bucket's second IDENTIFY within its window with op 9, as Discord does).
  std::this_thread::sleep_for(500ms);
  env["SHARD_IDS"] = "0,1";
  auto* owner = w.RunningBot(env);
  ASSERT_NE(owner, nullptr);

  std::set<int> identified;
  for (const auto& r : w.discord().IdentifyLog()) {
    EXPECT_EQ(r.shard_count, 4);
    EXPECT_TRUE(identified.insert(r.shard_id).second) << "shard " << r.shard_id << " twice";
  }
  EXPECT_EQ(identified, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(w.CommandRequests("POST"), 6);
  EXPECT_EQ(w.discord().Commands(w.home()).size(), 6u);
  EXPECT_EQ(testsupport::LinesWith(other->Stderr(), "not registering commands here").size(), 1u)
      << other->Stderr();
  EXPECT_EQ(owner->Stderr().find("not registering"), std::string::npos) << owner->Stderr();
  EXPECT_TRUE(w.EveryGuildEarns()) << owner->Stderr() << other->Stderr();

  ShardWorld::StopBot(*other);
  EXPECT_EQ(w.CommandRequests("DELETE"), 0);
  ShardWorld::StopBot(*owner);
  EXPECT_EQ(w.CommandRequests("DELETE"), 6);
  EXPECT_TRUE(w.discord().Commands(w.home()).empty());
  for (const auto& warn : Warnings(w.discord())) ADD_FAILURE() << "emulator: " << warn;
}

TEST(ShardE2E, SharingRequiredReshardsAtStartAndLaterWithTheCommandsKept) {
  fakediscord::Options o = Sharded(1, 2);
  o.max_guilds_per_shard = 2;  // four guilds: one connection is refused with 4011
  ShardWorld w(o, 4);
  w.SwitchOnEverywhere();
  auto* bot = w.RunningBot(kShortWindow);
  ASSERT_NE(bot, nullptr);
  // Discord still recommends one shard; the bot doubled the refused count.
  EXPECT_EQ(w.discord().SessionIds().size(), 2u) << bot->Stderr();
  EXPECT_EQ(testsupport::LinesWith(bot->Stderr(), "close 4011").size(), 1u) << bot->Stderr();
  EXPECT_EQ(w.CommandRequests("POST"), 6);

  // Later Discord closes a running shard with 4011 and recommends four.
  w.discord().SetRecommendedShards(4);
  w.discord().CloseGateway(4011, "Sharding required.", 1);
  ASSERT_TRUE(w.discord().WaitFor(
      [&] {
        int fours = 0;
        for (const auto& r : w.discord().IdentifyLog()) fours += r.shard_count == 4;
        return fours == 4;
      },
      15000ms))
      << bot->Stderr();
  EXPECT_TRUE(bot->WaitForStderr("4 of 4 shards ready", 10000ms)) << bot->Stderr();
  EXPECT_EQ(testsupport::LinesWith(bot->Stderr(), "resharding from 2 to 4 shards").size(), 1u)
      << bot->Stderr();
  EXPECT_EQ(w.CommandRequests("POST"), 6);
  EXPECT_EQ(w.CommandRequests("DELETE"), 0);
  EXPECT_EQ(w.discord().Commands(w.home()).size(), 6u);
  EXPECT_TRUE(w.EveryGuildEarns()) << bot->Stderr();
  EXPECT_TRUE(bot->Running());
}

TEST(ShardE2E, ALostSessionFindsAGrownRecommendationAndReshards) {
  ShardWorld w(Sharded(2, 2), 4);
  w.SwitchOnEverywhere();
  auto* bot = w.RunningBot(kShortWindow);
  ASSERT_NE(bot, nullptr);
  w.discord().SetRecommendedShards(4);
  // A resume is no moment to ask: nothing happens.
  w.discord().DropGateway(1);
  ASSERT_TRUE(w.discord().WaitFor([&] { return w.discord().ResumeCount(1) == 1; }, 10000ms));
  // A lost session is: the shard would identify afresh, and Discord now wants four.
  w.discord().SendInvalidSession(false, 0);
  EXPECT_TRUE(bot->WaitForStderr("4 of 4 shards ready", 20000ms)) << bot->Stderr();
  EXPECT_EQ(testsupport::LinesWith(bot->Stderr(),
                                   "Discord recommends 4 shards; resharding from 2 to 4 shards")
                .size(),
            1u)
      << bot->Stderr();
  EXPECT_EQ(w.CommandRequests("POST"), 6);
  EXPECT_EQ(w.CommandRequests("DELETE"), 0);
  EXPECT_TRUE(w.EveryGuildEarns()) << bot->Stderr();
}

TEST(ShardE2E, TooFewSessionStartsLeftWaitsForTheResetAndSaysSo) {
  fakediscord::Options o = Sharded(4, 4);
  o.session_start_remaining = 2;
  o.session_start_reset_after = milliseconds(2000);
  ShardWorld w(o, 4);
  const auto started = fakediscord::Clock::now();
  auto* bot = w.RunningBot(kShortWindow);
  ASSERT_NE(bot, nullptr);
  auto log = w.discord().IdentifyLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_GE(log.front().time - started, milliseconds(1900)) << "identified before the reset";
  const auto lines = testsupport::LinesWith(bot->Stderr(), "session starts left");
  ASSERT_EQ(lines.size(), 1u) << bot->Stderr();
  EXPECT_NE(lines[0].find("2 session starts left (of 1000 a day) but 4 shards to identify"),
            std::string::npos)
      << lines[0];
  for (const auto& warn : Warnings(w.discord())) ADD_FAILURE() << "emulator: " << warn;
}

TEST(ShardE2E, MalformedShardSettingsStopTheStartWithOneLine) {
  ShardWorld w(Sharded(1), 1);
  for (const auto& [count, ids] : std::vector<std::pair<std::string, std::string>>{
           {"4", "0-4"}, {"four", ""}, {"", "0-3"}, {"4", "1,1"}}) {
    auto* bot = w.StartBot({{"SHARD_COUNT", count}, {"SHARD_IDS", ids}});
    ASSERT_NE(bot, nullptr);
    const auto status = bot->WaitOrKill(std::chrono::seconds(10));
    EXPECT_TRUE(status.Exited(1)) << status.Describe();
    const auto lines = testsupport::LinesWith(bot->Stderr(), "Error loading config: SHARD_");
    EXPECT_EQ(lines.size(), 1u) << count << " / " << ids << ": " << bot->Stderr();
  }
  EXPECT_TRUE(w.discord().Requests().empty()) << "a refused setting must stop before Discord";
}

}  // namespace
