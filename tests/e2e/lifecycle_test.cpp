// Whole-process tests of the bot's life: the real binary against the Discord emulator and the
// test database, from registering the commands to the orderly shutdown on a signal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/catalogue_expected.hpp"
#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using fakediscord::CommandChange;
using fakediscord::Fault;
using ::testing::HasSubstr;
using testsupport::LinesWith;
namespace example = fakediscord::example;

// Each test queues faults on the emulator, launches the bot and then judges it from outside: by
// the requests, command log and connections the emulator recorded, and by the process's exit
// status and output. The fixture holds the one emulator, folder and process of a test, and its
// helpers filter the emulator's records down to the bot's command routes. Registration is checked
// once the bot has printed its running line. Deletions and the close code are checked only after
// the process has ended, because shutdown produces them.
constexpr const char* kCommandsPath = "/api/v10/applications/*/guilds/*/commands";
// One path segment longer than the pattern above, for the command's id: creations are matched by
// that one, deletions by this one.
constexpr const char* kCommandPath = "/api/v10/applications/*/guilds/*/commands/*";
constexpr const char* kRunning = "Bot is running...\n";
// The order matters: the tests compare it element by element with the emulator's log, and the
// failed creation test counts on 'slvl' being third.
const std::vector<std::string> kAllNames = {"ping", "help",        "slvl",
                                            "rank", "leaderboard", "rewards"};

// One emulator with the example world, and the bot run in a folder of its own with an empty
// .env, its settings in the environment. Faults are queued before Launch.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    server_.SeedExample();
  }

  // A test that stops at a failed ASSERT can leave the bot running, so it is ended here without
  // any grace time. The pointer is still null when the launch itself failed.
  void TearDown() override {
    if (proc_ && proc_->Running()) proc_->WaitOrKill(0s);
  }

  // An empty token keeps the one from BotEnvironment. The ASSERT returns only from this helper, so
  // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well. A second call
  // replaces the previous process object, so let the earlier bot end first.
  void Launch(const std::string& token = "", bool wait_running = false) {
    testsupport::LaunchOptions opts;
    opts.env =
        testsupport::BotEnvironment(server_, example::kGuild, testsupport::TestDatabaseURL());
    if (!token.empty()) opts.env["BOT_TOKEN"] = token;
    opts.wait_running = wait_running;
    auto p = testsupport::LaunchBot(dir_, opts);
    ASSERT_TRUE(p.ok()) << p.error().message();
    proc_ = std::move(p).value();
  }

  void LaunchAndWaitRunning() { Launch("", true); }

  // Needs a launched process. A bot that outlasts the 30 seconds does not hang the test, but its
  // status then fails the caller's check.
  testsupport::ExitStatus StopWith(int sig) {
    EXPECT_TRUE(proc_->Signal(sig));
    return proc_->WaitOrKill(30s);
  }

  // rfind from position 0 matches only at the start of the path, so the same prefix finds both a
  // POST to the collection and a DELETE with an id after it. The order of arrival is kept.
  std::vector<fakediscord::RestRequest> RequestsTo(const std::string& method,
                                                   const std::string& prefix) const {
    std::vector<fakediscord::RestRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  std::string CommandsPrefix() const {
    return "/api/v10/applications/" + server_.options().application_id + "/guilds/" +
           example::kGuild + "/commands";
  }

  // Returns ids or names in log order. Ids tell more: equal lists of created and deleted ids show
  // that the very commands created were removed, not just others of the same name.
  std::vector<std::string> Changed(CommandChange change, bool ids) const {
    std::vector<std::string> out;
    for (auto& e : server_.CommandLog()) {
      if (e.change == change) out.push_back(ids ? e.id : e.name);
    }
    return out;
  }

  // Looks at the latest connection only. An empty result fails a check for equality with 1000 but
  // passes one for inequality, so a test of the latter kind must first make sure that the bot
  // connected.
  std::optional<int> ClientCloseCode() const {
    auto conns = server_.Connections();
    if (conns.empty()) return std::nullopt;
    return conns.back().client_close_code;
  }

  // Carries all permissions, so that a missing permission cannot be the reason a command goes
  // unanswered.
  fakediscord::InteractionSpec Command(const std::string& name) const {
    fakediscord::InteractionSpec shape;
    shape.guild_id = example::kGuild;
    shape.channel_id = example::kGeneral;
    shape.user_id = example::kAlice;
    shape.command_name = name;
    shape.member_permissions = fakediscord::kAllPermissions;
    return shape;
  }

  // Members are destroyed in reverse order: the process object goes before the folder it runs in
  // and the emulator it talks to.
  fakediscord::Server server_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
};

TEST_F(LifecycleTest, RegistersTheCatalogueInOrderAndRemovesItOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(LaunchAndWaitRunning());

  auto posts = RequestsTo("POST", CommandsPrefix());
  ASSERT_EQ(posts.size(), 6u);
  const auto want = catalogue_expected::Commands();
  // Comparing by index checks the order of the creations as well as their content.
  for (std::size_t n = 0; n < posts.size(); ++n) {
    EXPECT_EQ(posts[n].path, CommandsPrefix());
    ASSERT_TRUE(posts[n].json.has_value()) << posts[n].body;
    EXPECT_EQ(catalogue_expected::Normalise(*posts[n].json), want[n])
        << "sent: " << posts[n].json->dump() << "\nwant: " << want[n].dump();
  }
  EXPECT_EQ(Changed(CommandChange::kCreated, false), kAllNames);
  // Taken before the signal, to be compared with the ids deleted during shutdown.
  const auto created = Changed(CommandChange::kCreated, true);

  auto status = StopWith(SIGTERM);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << proc_->Stderr();
  EXPECT_EQ(Changed(CommandChange::kDeleted, true), created);
  for (auto& d : RequestsTo("DELETE", CommandsPrefix())) {
    EXPECT_EQ(d.status, 204) << d.path;
  }
  EXPECT_TRUE(server_.Commands(example::kGuild).empty());
  // 1000 is the WebSocket code for a normal closure, so the bot said goodbye rather than just
  // dropping the connection.
  EXPECT_EQ(ClientCloseCode(), 1000);
  EXPECT_EQ(proc_->Stdout(), kRunning);
  // Leaving out the first letter matches both "Command" and "command".
  EXPECT_TRUE(LinesWith(proc_->Stderr(), "ommand").empty()) << proc_->Stderr();
}

TEST_F(LifecycleTest, AFailedThirdCreationIsLoggedAndTheOtherFiveServeAndGo) {
  // The zero delay changes nothing but uses up the first two creations, 'ping' and 'help', so that
  // the 400 queued next falls on the third, 'slvl'. Swapping the two lines would fail a different
  // command.
  server_.QueueFault("POST", kCommandsPath, Fault::DelayHeaders(0ms), 2);
  server_.QueueFault("POST", kCommandsPath, Fault::Status(400, 50035, "Invalid Form Body"));
  ASSERT_NO_FATAL_FAILURE(LaunchAndWaitRunning());

  auto lines = LinesWith(proc_->Stderr(), "Cannot create");
  ASSERT_EQ(lines.size(), 1u) << proc_->Stderr();
  EXPECT_THAT(lines[0], HasSubstr("Cannot create 'slvl' command: "));
  const std::vector<std::string> five = {"ping", "help", "rank", "leaderboard", "rewards"};
  EXPECT_EQ(Changed(CommandChange::kCreated, false), five);

  // Each of the five is registered and answered.
  for (const auto& name : five) {
    auto injected = server_.InjectInteraction(Command(name));
    EXPECT_TRUE(server_.WaitForReply(injected.id, 15s).has_value())
        << "/" << name << " got no answer\n"
        << proc_->Stderr();
  }

  auto status = StopWith(SIGTERM);
  EXPECT_TRUE(status.Exited(0)) << status.Describe();
  EXPECT_EQ(Changed(CommandChange::kDeleted, false), five);
  // The command that was never created must not be tried at shutdown either, as that would log a
  // failed deletion.
  EXPECT_TRUE(LinesWith(proc_->Stderr(), "cannot delete").empty()) << proc_->Stderr();
  EXPECT_EQ(ClientCloseCode(), 1000);
}

TEST_F(LifecycleTest, ACommandThatCannotBeDeletedIsLoggedAndShutdownGoesOn) {
  // Queued for a single request, so it hits the first deletion. Deletions follow the order of
  // creation, which makes that 'ping'.
  server_.QueueFault("DELETE", kCommandPath,
                     Fault::Status(404, 10063, "Unknown application command"));
  ASSERT_NO_FATAL_FAILURE(LaunchAndWaitRunning());

  auto status = StopWith(SIGTERM);
  EXPECT_TRUE(status.Exited(0)) << status.Describe();
  auto lines = LinesWith(proc_->Stderr(), "cannot delete");
  ASSERT_EQ(lines.size(), 1u) << proc_->Stderr();
  EXPECT_THAT(lines[0], HasSubstr("cannot delete 'ping' command: "));
  EXPECT_EQ(Changed(CommandChange::kDeleted, false),
            (std::vector<std::string>{"help", "slvl", "rank", "leaderboard", "rewards"}));
  EXPECT_EQ(ClientCloseCode(), 1000);
}

TEST_F(LifecycleTest, FurtherSignalsDuringShutdownChangeNothing) {
  // Slow deletions keep the bot in its shutdown while more signals arrive.
  server_.QueueFault("DELETE", kCommandPath, Fault::DelayHeaders(400ms), 6);
  ASSERT_NO_FATAL_FAILURE(LaunchAndWaitRunning());

  ASSERT_TRUE(proc_->Signal(SIGINT));
  // The first DELETE proves that the shutdown has begun; signals sent earlier might not test what
  // happens during it.
  ASSERT_TRUE(server_.WaitForRequests("DELETE", kCommandPath, 1, 10s));
  for (int sig : {SIGINT, SIGTERM, SIGINT}) {
    proc_->Signal(sig);
    // Each one taken before the next is sent, so that none merges into a pending one.
    EXPECT_TRUE(proc_->WaitForSignalsTaken(10s));
  }
  auto status = proc_->WaitOrKill(30s);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << proc_->Stderr();
  // Each name appears once, so the extra signals neither cut the deletions short nor started them
  // over.
  EXPECT_EQ(Changed(CommandChange::kDeleted, false), kAllNames);
  EXPECT_EQ(ClientCloseCode(), 1000);
  EXPECT_EQ(proc_->Stdout(), kRunning);
}

TEST_F(LifecycleTest, AHandlerStuckPastTheShutdownWaitDoesNotSpoilTheExit) {
  // /help's DM channel takes longer than the session waits for running handlers at close.
  server_.QueueFault("POST", "/api/v10/users/@me/channels", Fault::DelayHeaders(9000ms));
  ASSERT_NO_FATAL_FAILURE(LaunchAndWaitRunning());
  auto injected = server_.InjectInteraction(Command("help"));
  // The answer arrives before the handler asks for the DM channel, so it alone does not show that
  // the handler is stuck.
  ASSERT_TRUE(server_.WaitForReply(injected.id, 10s).has_value()) << proc_->Stderr();
  // The handler is stuck once its DM channel request is in.
  ASSERT_TRUE(server_.WaitForRequests("POST", "/api/v10/users/@me/channels", 1, 10s))
      << proc_->Stderr();

  auto status = StopWith(SIGTERM);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << proc_->Stderr();
  EXPECT_EQ(Changed(CommandChange::kDeleted, false), kAllNames);
  EXPECT_EQ(ClientCloseCode(), 1000);
}

TEST_F(LifecycleTest, ASignalBeforeRunningEndsTheProcessWithoutShutdown) {
  // The first creation hangs, so the signal comes while the bot is still registering.
  server_.QueueFault("POST", kCommandsPath, Fault::DelayHeaders(3000ms));
  // Does not wait for the running line, which cannot come while the first creation is held back.
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(server_.WaitForIdentify(1, 30s)) << proc_->Stderr();

  auto status = StopWith(SIGTERM);
  // Death by the signal itself, not an exit status: no orderly shutdown took place, and so the
  // checks below find no deletions and no normal closure.
  EXPECT_TRUE(status.signaled && status.signal == SIGTERM) << status.Describe();
  EXPECT_EQ(proc_->Stdout(), "");
  EXPECT_TRUE(RequestsTo("DELETE", CommandsPrefix()).empty());
  EXPECT_NE(ClientCloseCode(), 1000);
}

TEST_F(LifecycleTest, StartFailsWhenDiscordRefusesTheToken) {
  struct Case {
    const char* what;
    bool discovery_lets_through;
  };
  for (const Case& c :
       {Case{"401 on the Gateway discovery", false}, Case{"close 4004 on IDENTIFY", true}}) {
    SCOPED_TRACE(c.what);
    // Both cases share one emulator, so the requests and connections of the first must not count
    // in the second.
    server_.ClearRecords();
    // Without this fault the emulator refuses the wrong token at discovery, and the bot never gets
    // as far as IDENTIFY.
    if (c.discovery_lets_through) {
      // The discovery answers as for a good token, so the refusal comes from the Gateway.
      Fault ok = Fault::Status(200, 0, "");
      ok.content_type = "application/json";
      ok.body =
          fakediscord::Json{
              {"url", server_.gateway_url()},
              {"shards", 1},
              {"session_start_limit",
               {{"total", 1000}, {"remaining", 1000}, {"reset_after", 0}, {"max_concurrency", 1}}}}
              .dump();
      server_.QueueFault("GET", "/api/v10/gateway/bot", ok);
    }
    ASSERT_NO_FATAL_FAILURE(Launch("not-the-bot-token"));
    auto status = proc_->WaitOrKill(30s);
    EXPECT_TRUE(status.Exited(1)) << status.Describe() << "\n" << proc_->Stderr();
    auto lines = testsupport::SplitLines(proc_->Stderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("Error starting bot: "));
    // The failure is reported once, not again by each layer it passes through.
    EXPECT_EQ(LinesWith(proc_->Stderr(), "Error ").size(), 1u) << proc_->Stderr();
    EXPECT_THAT(proc_->Stderr(), ::testing::Not(HasSubstr("not-the-bot-token")));
    EXPECT_EQ(proc_->Stdout(), "");
    EXPECT_TRUE(RequestsTo("POST", CommandsPrefix()).empty());
    EXPECT_TRUE(server_.CommandLog().empty());
    // Only this case is sure to have opened a Gateway connection; 4004 is Discord's close code for
    // failed authentication.
    if (c.discovery_lets_through) {
      auto conns = server_.Connections();
      ASSERT_FALSE(conns.empty());
      EXPECT_EQ(conns.back().server_close_code, 4004);
    }
  }
}

}  // namespace
