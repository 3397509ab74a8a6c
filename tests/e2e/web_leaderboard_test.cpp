// The web leaderboard of the real bot, against the emulator and PostgreSQL: off without its
// setting, a clear fatal line when half configured, and the page as a real browser shows it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/http_probe.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using testsupport::HttpGet;

// The listener address is set in both cases and only WEB_LEADERBOARD depends on board, so a
// difference between the two runs comes from that one setting.
testsupport::BotHarnessOptions WithBoard(int port, bool board) {
  testsupport::BotHarnessOptions o;
  o.env["HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port);
  if (board) o.env["WEB_LEADERBOARD"] = testsupport::kOwnGuild;
  o.emulator.echo_bot_messages = false;
  return o;
}

// The command is a toggle, so the reply is checked: if it had switched levelling off, the test
// would say so here and not through some later result.
void EnableLeveling(testsupport::BotHarness& h) {
  EXPECT_THAT(h.InvokeEphemeral(h.Slvl("toggle")), HasSubstr("enabled"));
}

TEST(WebLeaderboardE2E, WithoutTheSettingTheListenerAnswersAsBefore) {
  const int port = testsupport::UnusedLocalPort();
  testsupport::BotHarness h(WithBoard(port, false));
  ASSERT_TRUE(h.started());
  EnableLeveling(h);
  // The last path is spelled out as a std::string because the elements of a braced list must all
  // have one type for the loop to deduce it.
  for (const std::string& path : {"/leaderboard/" + h.guild(), "/api/leaderboard/" + h.guild(),
                                  std::string("/leaderboard.css")}) {
    // The listener is up, since HTTP_ADDR is set, so these are real answers: the paths must look
    // like any unknown one, with no sign of the board in body or headers.
    const auto r = HttpGet(static_cast<std::uint16_t>(port), path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "not found\n") << path;
    EXPECT_THAT(r.headers, ::testing::Not(HasSubstr("Content-Security-Policy")));
  }
  EXPECT_THAT(h.Log(), ::testing::Not(HasSubstr("web")));
}

TEST(WebLeaderboardE2E, HalfOrBadlyConfiguredIsFatalAtStart) {
  fakediscord::Server server;
  server.Start();
  server.SeedExample();
  testsupport::TempDir dir;
  // Lets the bot get past opening the file, so that the settings are what it fails on.
  dir.WriteFile(".env", "");
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  };
  // The first case lacks the listener address. The second has one, so only the guild list can be
  // at fault.
  const std::vector<Case> cases = {
      {{{"WEB_LEADERBOARD", fakediscord::example::kGuild}},
       "Error loading config: WEB_LEADERBOARD is set but HTTP_ADDR is not"},
      {{{"WEB_LEADERBOARD", "abc"}, {"HTTP_ADDR", "127.0.0.1:1"}},
       "Error loading config: WEB_LEADERBOARD \"abc\" is not a list of guild ids"},
  };
  for (const Case& c : cases) {
    testsupport::ProcessOptions opts;
    opts.program = testsupport::BotBinary();
    opts.working_dir = dir.path().string();
    opts.env = testsupport::BotEnvironment(server, fakediscord::example::kGuild,
                                           testsupport::TestDatabaseURL());
    // Laid over an otherwise complete environment, so the case's own entries are the only reason
    // to stop.
    for (const auto& [k, v] : c.env) opts.env[k] = v;
    auto p = testsupport::Process::Start(opts);
    ASSERT_TRUE(p.ok());
    const auto status = (*p)->WaitOrKill(30s);
    EXPECT_TRUE(status.Exited(1)) << c.line << ": " << status.Describe();
    EXPECT_THAT((*p)->Stderr(), HasSubstr(c.line));
    EXPECT_EQ(testsupport::SplitLines((*p)->Stderr()).size(), 1u) << (*p)->Stderr();
  }
}

// The executable named, if it is on the PATH.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Used when PATH is not set at all; a PATH that is set but empty is searched as it is.
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t pos = 0;
  // The equal sign lets an empty last entry be tried too. For "/a:/b", of size 5, the starts are 0
  // and 3; the next would be 6, which ends the loop.
  while (pos <= dirs.size()) {
    // find returns npos for the last entry, and the minimum turns that into the end of the string.
    const auto colon = std::min(dirs.find(':', pos), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(pos, colon - pos)) / name;
    // An empty entry leaves just the bare name, which is looked up in the current directory, as a
    // shell does.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    pos = colon + 1;
  }
  return "";
}

// 120 ranked members with ties at the boundary of the first two pages, a member whose display
// name is markup, one Discord does not know, reward roles; then the browser script checks the
// pages (see tests/web/browser/leaderboard.test.mjs).
TEST(WebLeaderboardE2E, BrowserShowsTheRankingSafelyOnDesktopAndPhone) {
  const std::string node = OnPath("node");
  const std::string chromium = OnPath("chromium");
  // A missing tool fails the test instead of skipping it, so the browser checks cannot drop out
  // unnoticed.
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/setup installs it)";
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed (scripts/setup installs it)";
  const std::filesystem::path script =
      std::filesystem::path(KOVRA_SOURCE_DIR) / "tests/web/browser/leaderboard.test.mjs";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(KOVRA_SOURCE_DIR) /
                                      "tests/web/browser/node_modules/playwright-core"))
      << "playwright-core is not installed (scripts/setup runs npm ci in tests/web/browser)";

  const int port = testsupport::UnusedLocalPort();
  testsupport::BotHarness h(WithBoard(port, true));
  ASSERT_TRUE(h.started());
  EXPECT_THAT(h.Log(), HasSubstr("web leaderboard: serving 1 guild on the HTTP listener"));
  EnableLeveling(h);
  // This is the id the loop below gives to i = 3. That member also gets an avatar, and the rule
  // for plain display names, i % 4 == 1, does not hold for 3, so the markup name is not
  // overwritten.
  const std::string script_user = "420000000000000003";
  // Within Discord's 32 characters, as every name the board keeps.
  const std::string script_name = "<script>__pwned=1</script><img>";
  const std::string ghost = testsupport::world::kGhost;

  auto& discord = h.discord();
  std::string sql = "INSERT INTO levels (guild, user_id, level, xp) VALUES ";
  for (int i = 0; i < 120; ++i) {
    std::string id = std::to_string(420000000000000000LL + i);
    if (i == 7) id = ghost;
    // Ten members a level, XP falling by 7 within it; ranks 48 to 53 share one level and XP.
    int level = 40 - i / 10;
    // XP runs from 95 down to 32 within a level, and levels from 40 down to 29.
    int xp = 95 - (i % 10) * 7;
    // Member 46 has level 36 with 53 XP and member 53 has level 35, so the six tied rows at level
    // 36 with 12 XP fall exactly between them and the order around them holds.
    if (i >= 47 && i <= 52) {
      level = 36;
      xp = 12;
    }
    // This also moves member 9 from the end of level 40 to the top of the ranking, ahead of member
    // 0 with 95 XP.
    if (i == 9) xp = 250;  // written outside the bot: the bar stays full
    sql += (i ? ", (" : "(") + h.guild() + ", " + id + ", " + std::to_string(level) + ", " +
           std::to_string(xp) + ")";
    // The ghost has a row in the table but is never added to the emulator, so looking it up finds
    // nobody.
    if (i == 7) continue;
    fakediscord::UserSpec u;
    u.id = id;
    u.username = "member" + std::to_string(i);
    if (id == script_user) u.global_name = script_name;
    if (i % 3 == 0) {
      // The hash is padded to 32 hex digits, and the image is stored under the path built from the
      // same id and hash.
      u.avatar = fmt::format("{:032x}", 0xa000 + i);
      // The remainder keeps the sum between 0x303030 and 0xe0e0df, so it stays a 24-bit colour.
      // For i = 3 it is 0x303030 + 0x215775 = 0x5187a5.
      const std::uint32_t rgb = 0x303030u + static_cast<std::uint32_t>(i * 0x0b1d27) % 0xb0b0b0u;
      discord.SetCdnFile("/avatars/" + id + "/" + u.avatar + ".png",
                         fakediscord::Server::MakePNG(64, 64, rgb), "image/png");
    }
    if (i % 4 == 1) u.global_name = "Member " + std::to_string(i);
    discord.AddUser(u);
    discord.AddMember(h.guild(), {id, {}, "", std::nullopt});
  }
  // One statement inserts all 120 rows, so the board cannot be seen half filled.
  testsupport::ExecSQL(sql);
  testsupport::ExecSQL("INSERT INTO levelrewards (guild_id, levelreq, role) VALUES (" + h.guild() +
                       ", 5, " + testsupport::world::kRoleMember + "), (" + h.guild() + ", 20, " +
                       testsupport::world::kRoleVeteran + ")");
  // The bot learns the hostile member's name from an interaction, as it would in the guild.
  ASSERT_TRUE(h.Invoke(h.Command("ping", Json::array(), script_user)).has_value());

  // A first view asks Discord for a few unknown members in the background, never for all.
  const auto api = HttpGet(static_cast<std::uint16_t>(port), "/api/leaderboard/" + h.guild());
  ASSERT_EQ(api.status, 200) << api.body;
  // Waits for the tenth lookup; the pause after it gives an eleventh time to arrive, so that the
  // exact count below means something.
  EXPECT_TRUE(discord.WaitForRequests("GET", "/api/v10/users/*", 10, 5s));
  std::this_thread::sleep_for(300ms);
  std::size_t lookups = 0;
  // rfind with position 0 tests for a prefix, and its result adds 0 or 1.
  for (const auto& r : discord.Requests()) lookups += r.path.rfind("/api/v10/users/", 0) == 0;
  EXPECT_EQ(lookups, 10u);
  // A few more views name most of the first page (each looks up the next few).
  for (std::size_t want = 20; want <= 40; want += 10) {
    ASSERT_EQ(HttpGet(static_cast<std::uint16_t>(port), "/api/leaderboard/" + h.guild()).status,
              200);
    discord.WaitForRequests("GET", "/api/v10/users/*", want, 5s);
  }
  std::this_thread::sleep_for(300ms);

  // Everything the browser script needs to know: where to look, and what it should find there.
  Json fixture;
  fixture["base"] = "http://127.0.0.1:" + std::to_string(port);
  fixture["cdn"] = discord.cdn_base();
  fixture["guild"] = h.guild();
  fixture["chromium"] = chromium;
  fixture["artifacts"] = std::string(KOVRA_BINARY_DIR) + "/web-artifacts";
  fixture["script_user"] = script_user;
  fixture["script_name"] = script_name;
  fixture["ghost_user"] = ghost;
  fixture["xp_per_level"] = 100;
  fixture["ladder"] = Json::array({"Level 5 Member", "Level 20 Veteran"});
  fixture["ranking"] = Json::array();
  // The expected order is read straight from the database and not from the bot, with ties going to
  // the lower user id, so the page is checked against a source of its own.
  for (const auto& row :
       testsupport::QuerySQL("SELECT user_id, level, xp FROM levels WHERE guild = " + h.guild() +
                             " ORDER BY level DESC, xp DESC, user_id ASC")) {
    // Ids stay text because JavaScript numbers are exact only up to 2 to the power 53, and these
    // are larger.
    fixture["ranking"].push_back(
        {{"user_id", *row[0]}, {"level", std::stoll(*row[1])}, {"xp", std::stoll(*row[2])}});
  }
  // All rows must be there, the ghost's included.
  ASSERT_EQ(fixture["ranking"].size(), 120u);
  testsupport::TempDir dir;
  const auto fixture_file = dir.WriteFile("fixture.json", fixture.dump());

  testsupport::ProcessOptions opts;
  opts.program = node;
  opts.args = {script.string(), fixture_file.string()};
  opts.working_dir = script.parent_path().string();
  // Unlike the bot runs above, node and the browser it starts get the normal environment.
  opts.inherit_env = true;
  auto p = testsupport::Process::Start(opts);
  ASSERT_TRUE(p.ok()) << p.error().message();
  const auto status = (*p)->WaitOrKill(90s);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n"
                                << (*p)->Stdout() << (*p)->Stderr() << "\nbot log:\n"
                                << h.Log();
  // The script's exit status alone would not show that both pictures were written.
  EXPECT_TRUE(std::filesystem::exists(fixture["artifacts"].get<std::string>() +
                                      "/leaderboard-desktop.png"));
  EXPECT_TRUE(
      std::filesystem::exists(fixture["artifacts"].get<std::string>() + "/leaderboard-phone.png"));
}

}  // namespace
