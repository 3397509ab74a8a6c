// Whole-process tests of a bot in several guilds: the real binary against the Discord emulator
// with a few guilds of its own, and the test database. What counts is which commands the emulator
// holds in each guild, what each guild's commands answer, what the bot stored and what it logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/pg.hpp"
#include "support/pg_cluster.hpp"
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
  std::string AddGuild(bool join = false, bool commands_authorized = true, std::string id = "") {
    if (id.empty()) id = std::to_string(testsupport::UniqueGuildID());
    fakediscord::GuildShape g;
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
    testsupport::Process* bot = Launch(std::move(env));
    if (bot == nullptr) return nullptr;
    if (!bot->WaitForStdout(kRunning, 30s)) {
      ADD_FAILURE() << "the bot did not start; its log:\n" << bot->Stderr();
      return nullptr;
    }
    // The signal queue is subscribed just after the line, then main waits for a signal; a
    // SIGTERM before that would end the bot the default way.
    if (!bot->WaitForMainThreadAsleep(10s)) ADD_FAILURE() << "the bot's main never waited";
    return bot;
  }

  // The bots' database from now on (default: the test database).
  void UseDatabase(std::string url) { database_ = std::move(url); }

  // Starts the bot with these settings over the usual ones.
  testsupport::Process* Launch(std::map<std::string, std::string> env) {
    testsupport::ProcessOptions p;
    p.program = testsupport::BotBinary();
    p.working_dir = dir_.path().string();
    p.env =
        testsupport::BotEnvironment(server_, guilds_.empty() ? "" : guilds_.front(),
                                    database_.empty() ? testsupport::TestDatabaseURL() : database_);
    for (auto& [k, v] : env) p.env[k] = v;
    auto started = testsupport::Process::Start(p);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().message();
      return nullptr;
    }
    bots_.push_back(std::move(started).value());
    return bots_.back().get();
  }

  // SIGTERM and the orderly shutdown, which must end with status 0.
  static void Stop(testsupport::Process& bot) {
    bot.Signal(SIGTERM);
    const testsupport::ExitStatus status = bot.WaitOrKill(40s);
    EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << bot.Stderr();
  }

  fakediscord::InteractionShape Slvl(const std::string& guild, const std::string& sub) const {
    fakediscord::InteractionShape shape;
    shape.guild_id = guild;
    shape.channel_id = Channel(guild);
    shape.user_id = kAdmin;
    shape.command_name = "slvl";
    shape.options = Json::array({{{"name", sub}, {"type", 1}, {"options", Json::array()}}});
    shape.member_permissions = fakediscord::kAllPermissions;
    return shape;
  }

  // The content of the answer to the interaction, "" when none came.
  std::string Answer(const fakediscord::InteractionShape& shape) {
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
  std::string database_;
  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<testsupport::Process>> bots_;
};

// The JSON bodies of the bot's requests to command routes, in order, as "METHOD path".
std::vector<std::pair<std::string, Json>> CommandRequests(const fakediscord::Server& server) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& r : server.Requests()) {
    if (r.path.find("/commands") == std::string::npos) continue;
    out.emplace_back(r.method + " " + r.path, r.json.value_or(Json()));
  }
  return out;
}

std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t pos = 0; pos <= dirs.size();) {
    const auto colon = std::min(dirs.find(':', pos), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(pos, colon - pos)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    pos = colon + 1;
  }
  return "";
}

// Discord's whole OpenAPI document where the project's reference material lies beside the
// checkout (a folder of `shared/` holding openapi.json), else the excerpt of it that travels
// with the tests.
std::filesystem::path OpenAPIDocument(const std::filesystem::path& source) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(source.parent_path() / "shared", ec)) {
    const auto whole = entry.path() / "openapi.json";
    if (std::filesystem::exists(whole, ec)) return whole;
  }
  return source / "tests/e2e/openapi/commands-excerpt.json";
}

// What Discord's OpenAPI document finds wrong with `body` as the request of the operation: ""
// when nothing, else the validator's lines (or why it could not run).
std::string OpenAPIComplaints(const std::string& method, const std::string& path,
                              const Json& body) {
  const std::filesystem::path source(KOVRA_SOURCE_DIR);
  const auto folder = source / "tests/e2e/openapi";
  const auto document = OpenAPIDocument(source);
  if (!std::filesystem::exists(folder / "node_modules/ajv")) {
    return "the schema validator is not installed (scripts/setup installs it)";
  }
  const std::string node = OnPath("node");
  if (node.empty()) return "node is not installed (scripts/setup installs it)";
  testsupport::TempDir dir;
  dir.WriteFile("body.json", body.dump());
  testsupport::ProcessOptions p;
  p.program = node;
  p.args = {(folder / "validate.mjs").string(), document.string(), method, path, "request",
            (dir.path() / "body.json").string()};
  auto run = testsupport::Process::Start(p);
  if (!run.ok()) return run.error().message();
  const testsupport::ExitStatus status = (*run)->WaitOrKill(60s);
  if (status.Exited(0)) return "";
  return status.Describe() + ": " + (*run)->Stdout() + (*run)->Stderr();
}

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

// What a guild-command run creates, as the bot sends it, and then what it sends as global
// commands: one overwrite of the same definitions, each for guilds only, /slvl for members who
// may manage the server.
TEST(GlobalCommandsTest, OneOverwriteServesAJoinedGuildStaysAndIsTheSameAfterARestart) {
  fakediscord::Options o;
  o.identify_interval = 0ms;  // three starts in a row
  GuildsWorld w(1, o);
  testsupport::Process* bot = w.Start({});
  ASSERT_NE(bot, nullptr);
  GuildsWorld::Stop(*bot);
  std::vector<Json> expected;
  for (auto& [request, body] : CommandRequests(w.discord())) {
    if (request.rfind("POST ", 0) != 0) continue;
    body["contexts"] = {0};
    if (body.value("name", "") == "slvl") body["default_member_permissions"] = "32";
    expected.push_back(body);
  }
  ASSERT_EQ(expected.size(), kAllNames.size());
  w.discord().ClearRecords();

  const std::string put =
      "PUT /api/v10/applications/" + w.discord().options().application_id + "/commands";
  bot = w.Start({{"COMMANDS", "global"}});
  ASSERT_NE(bot, nullptr);
  auto sent = CommandRequests(w.discord());
  ASSERT_EQ(sent.size(), 1u) << sent.back().first;
  EXPECT_EQ(sent[0].first, put);
  EXPECT_EQ(sent[0].second, Json(expected));
  // The document types default_member_permissions of a request as an integer, though it answers
  // it as a string and Discord's reference gives it (and takes it) as a string; the check
  // takes the string's number, and the string itself is checked above.
  Json checked = sent[0].second;
  for (Json& c : checked) {
    if (c.contains("default_member_permissions")) {
      c["default_member_permissions"] =
          std::stoll(c["default_member_permissions"].get<std::string>());
    }
  }
  EXPECT_EQ(OpenAPIComplaints("PUT", "/applications/{application_id}/commands", checked), "");
  const std::vector<Json> stored = w.discord().GlobalCommands();
  EXPECT_EQ(stored.size(), kAllNames.size());

  // A guild the bot joins while it runs has the commands at once.
  const std::string joined = w.AddGuild(true);
  EXPECT_EQ(w.Answer(w.Slvl(joined, "toggle")), "Leveling system enabled for this server.");
  EXPECT_TRUE(w.MessageEarnsXP(joined)) << bot->Stderr();
  GuildsWorld::Stop(*bot);
  EXPECT_EQ(CommandRequests(w.discord()).size(), 1u) << "a command request at shutdown";
  EXPECT_EQ(w.discord().GlobalCommands(), stored);

  // The same definitions again: the same request, and nothing changes.
  w.discord().ClearRecords();
  bot = w.Start({{"COMMANDS", "global"}});
  ASSERT_NE(bot, nullptr);
  GuildsWorld::Stop(*bot);
  auto again = CommandRequests(w.discord());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], sent[0]);
  EXPECT_EQ(w.discord().GlobalCommands(), stored);
  EXPECT_TRUE(w.discord().CommandLog().empty());
  EXPECT_THAT(bot->Stderr(), Not(HasSubstr("annot "))) << bot->Stderr();
}

TEST(GlobalCommandsTest, OnlyTheProcessRunningShardZeroWritesThem) {
  fakediscord::Options o;
  o.identify_interval = 0ms;
  GuildsWorld w(1, o);
  const std::map<std::string, std::string> global = {{"COMMANDS", "global"}, {"SHARD_COUNT", "2"}};
  auto with = [&](const char* shards) {
    auto env = global;
    env["SHARD_IDS"] = shards;
    return env;
  };
  testsupport::Process* other = w.Start(with("1"));
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(CommandRequests(w.discord()).empty());
  const std::string line =
      "commands: shard 0 of 2 is run by another process; not registering global commands here\n";
  EXPECT_TRUE(other->WaitForStderr(line, 10s)) << other->Stderr();
  EXPECT_EQ(testsupport::LinesWith(other->Stderr(), "commands: ").size(), 1u) << other->Stderr();
  testsupport::Process* owner = w.Start(with("0"));
  ASSERT_NE(owner, nullptr);
  auto sent = CommandRequests(w.discord());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first.rfind("PUT ", 0), 0u);
  EXPECT_EQ(w.discord().GlobalCommands().size(), kAllNames.size());
}

// Two processes of one application must never run the same shard: both would award the XP of
// its messages. The second one stops before it identifies, and gets its turn once the first is
// gone.
TEST(ShardLockE2E, ASecondProcessOnAShardThatRunsStopsAndStartsOnceTheFirstIsGone) {
  fakediscord::Options o;
  o.identify_interval = 0ms;
  GuildsWorld w(1, o);
  const std::string guild = w.guilds().front();
  testsupport::Process* first =
      w.Start({{"SHARD_COUNT", "2"}, {"SHARD_IDS", "0-1"}, {"SHARD_IDENTIFY_WINDOW_MS", "0"}});
  ASSERT_NE(first, nullptr);
  const int identifies = w.discord().IdentifyCount();
  for (const char* shards : {"1", "0", "1-1,0"}) {
    SCOPED_TRACE(shards);
    testsupport::Process* second = w.Launch({{"SHARD_COUNT", "2"}, {"SHARD_IDS", shards}});
    ASSERT_NE(second, nullptr);
    const testsupport::ExitStatus status = second->WaitOrKill(30s);
    EXPECT_TRUE(status.Exited(1)) << status.Describe() << "\n" << second->Stderr();
    const auto lines = testsupport::SplitLines(second->Stderr());
    ASSERT_EQ(lines.size(), 1u) << second->Stderr();
    const std::string shard = std::string(shards) == "1" ? "1" : "0";
    EXPECT_THAT(lines[0], ::testing::EndsWith("Error locking shards: shard " + shard +
                                              " is already run by another process on this "
                                              "database"));
    EXPECT_EQ(second->Stdout(), "");
  }
  // A process that runs every shard of the count Discord recommends is refused alike.
  testsupport::Process* all = w.Launch({});
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->WaitOrKill(30s).Exited(1)) << all->Stderr();
  EXPECT_THAT(all->Stderr(), HasSubstr("Error locking shards: shard 0 is already run by another "
                                       "process on this database\n"));
  EXPECT_EQ(w.discord().IdentifyCount(), identifies);

  // The first one serves on as before.
  EXPECT_EQ(w.Answer(w.Slvl(guild, "toggle")), "Leveling system enabled for this server.");
  EXPECT_TRUE(w.MessageEarnsXP(guild)) << first->Stderr();
  GuildsWorld::Stop(*first);

  testsupport::Process* second = w.Start({{"SHARD_COUNT", "2"}, {"SHARD_IDS", "1"}});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(w.discord().IdentifyCount(), identifies + 1);
}

// Three processes, one shard each, with 30 connections each on a server that allows 100: a
// flood over all three shards at once is stored whole, without a connection refused.
TEST(ConnectionBudgetE2E, ThreeProcessesOfThirtyFloodAServerOfAHundred) {
  testsupport::PrivateCluster cluster(100);
  ASSERT_TRUE(cluster.ok());
  fakediscord::Options o;
  o.identify_interval = 0ms;
  GuildsWorld w(0, o);
  // A guild on each shard of three: ids one shard apart from one on shard 0.
  long long base = testsupport::UniqueGuildID();
  base -= ((base >> 22) % 3) << 22;
  std::vector<std::string> guilds;
  for (long long k = 0; k < 3; ++k)
    guilds.push_back(w.AddGuild(false, true, std::to_string(base + (k << 22))));
  constexpr int kAuthors = 1500;
  std::vector<std::string> authors;
  for (int n = 0; n < kAuthors; ++n) {
    authors.push_back(std::to_string(314000000000000000LL + n));
    w.discord().AddUser({authors.back(), "writer" + std::to_string(n), "0", "", "", false, false});
    for (const auto& g : guilds) w.discord().AddMember(g, {authors.back(), {}, "", std::nullopt});
  }
  {
    pqxx::connection c(cluster.url());
    pqxx::nontransaction t(c);
    for (const auto& g : guilds) {
      t.exec("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + g + ", true)");
    }
  }
  w.UseDatabase(cluster.url() + (cluster.url().find('?') == std::string::npos ? "?" : "&") +
                "pool_max_conns=30");
  std::vector<testsupport::Process*> bots;
  for (const char* shard : {"0", "1", "2"}) {
    bots.push_back(
        w.Start({{"GUILD_ID", guilds.front()}, {"SHARD_COUNT", "3"}, {"SHARD_IDS", shard}}));
    ASSERT_NE(bots.back(), nullptr);
  }
  for (const auto& author : authors) {
    for (const auto& g : guilds) {
      w.discord().InjectMessage({g, GuildsWorld::Channel(g), author, "hello", "", {}});
    }
  }
  pqxx::connection c(cluster.url());
  long most = 0, stored = 0;
  for (int n = 0; n < 3000 && stored < 3 * kAuthors; ++n) {
    pqxx::nontransaction t(c);
    most = std::max(most, t.exec1("SELECT count(*) FROM pg_stat_activity WHERE "
                                  "application_name = 'kovra-bot'")[0]
                              .as<long>());
    stored =
        t.exec1("SELECT count(*) FROM levels WHERE guild IN (" + Join(guilds) + ")")[0].as<long>();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stored, 3 * kAuthors);
  EXPECT_LE(most, 3 * 31);
  for (testsupport::Process* bot : bots) {
    EXPECT_THAT(bot->Stderr(), Not(HasSubstr("too many"))) << bot->Stderr();
    EXPECT_EQ(testsupport::LinesWith(bot->Stderr(), "database").size(), 0u) << bot->Stderr();
    GuildsWorld::Stop(*bot);
  }
}

}  // namespace
