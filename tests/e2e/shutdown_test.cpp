// Whole-process tests of the orderly shutdown under pressure: the real binary against the Discord
// emulator and the test database, stopped by a hang-up, with its output streams gone, with
// Discord hanging, and with a backlog of events still queued.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <pqxx/pqxx>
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
using fakediscord::Fault;
using ::testing::HasSubstr;
using testsupport::LinesWith;

constexpr const char* kCommandPath = "/api/v10/applications/*/guilds/*/commands/*";
constexpr const char* kRunning = "Bot is running...\n";
const std::vector<std::string> kAllNames = {"ping", "help",        "slvl",
                                            "rank", "leaderboard", "rewards"};

// The emulator with a guild of its own (rows in the shared database stay apart from other
// tests') and `members` human members with ids 340000000000000000 + n, and the bot run in a
// folder of its own with its settings in the environment.
class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    fakediscord::GuildSpec g;
    g.id = guild_;
    g.name = "shutdown guild";
    g.owner_id = Member(0);
    g.channels = {
        {testsupport::world::kGeneral, "general", 0, 0, "", fakediscord::ChannelAccess::kFull}};
    server_.AddGuild(g);
    AddMembers(1);
  }

  void TearDown() override {
    if (proc_ && proc_->Running()) proc_->WaitOrKill(0s);
  }

  static std::string Member(int n) { return std::to_string(340000000000000000LL + n); }

  void AddMembers(int count) {
    for (int n = members_; n < count; ++n) {
      server_.AddUser({Member(n), "member" + std::to_string(n), "0", "", "", false, false});
      server_.AddMember(guild_, {Member(n), {}, "", std::nullopt});
    }
    members_ = std::max(members_, count);
  }

  void Launch(const std::function<void(testsupport::ProcessOptions&)>& adjust = {},
              bool wait_running = false) {
    testsupport::LaunchOptions opts;
    opts.env = testsupport::BotEnvironment(server_, guild_, testsupport::TestDatabaseURL());
    opts.adjust = adjust;
    opts.wait_running = wait_running;
    auto p = testsupport::LaunchBot(dir_, opts);
    ASSERT_TRUE(p.ok()) << p.error().message();
    proc_ = std::move(p).value();
  }

  void LaunchAndWaitRunning() { Launch({}, true); }

  fakediscord::InteractionSpec Ping() const {
    fakediscord::InteractionSpec shape;
    shape.guild_id = guild_;
    shape.channel_id = testsupport::world::kGeneral;
    shape.user_id = Member(0);
    shape.command_name = "ping";
    shape.member_permissions = fakediscord::kAllPermissions;
    return shape;
  }

  std::vector<std::string> Changed(CommandChange change) const {
    std::vector<std::string> out;
    for (auto& e : server_.CommandLog()) {
      if (e.change == change) out.push_back(e.name);
    }
    return out;
  }

  std::optional<int> ClientCloseCode() const {
    auto conns = server_.Connections();
    if (conns.empty()) return std::nullopt;
    return conns.back().client_close_code;
  }

  // Whether a heartbeat of the bot has reported sequence `s` (or later) as read.
  bool HeartbeatReached(int s) const {
    for (const auto& f : server_.ClientFrames()) {
      if (f.op == 1 && f.d.is_number_integer() && f.d.get<int>() >= s) return true;
    }
    return false;
  }

  int CountRequests(const std::string& method, const std::string& part) const {
    int n = 0;
    for (const auto& r : server_.Requests()) {
      if (r.method == method && r.path.find(part) != std::string::npos) ++n;
    }
    return n;
  }

  fakediscord::Server server_;
  const std::string guild_ = std::to_string(testsupport::UniqueGuildID());
  int members_ = 0;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
};

TEST_F(ShutdownTest, AHangUpShutsDownInOrderLikeSigterm) {
  ASSERT_NO_FATAL_FAILURE(LaunchAndWaitRunning());
  ASSERT_TRUE(proc_->Signal(SIGHUP));
  auto status = proc_->WaitOrKill(40s);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << proc_->Stderr();
  EXPECT_EQ(Changed(CommandChange::kDeleted), kAllNames);
  EXPECT_TRUE(server_.Commands(guild_).empty());
  EXPECT_EQ(ClientCloseCode(), 1000);
}

// A close that ends the session for good after READY (a reset token, intents no longer allowed)
// must not leave a deaf process behind: one line, the orderly shutdown, and status 1 so that a
// supervisor notices.
class FatalCloseTest : public ShutdownTest, public ::testing::WithParamInterface<int> {};

TEST_P(FatalCloseTest, EndsTheProcessWithStatusOneAfterAnOrderlyShutdown) {
  ASSERT_NO_FATAL_FAILURE(LaunchAndWaitRunning());
  const std::size_t connections = server_.Connections().size();
  server_.CloseGateway(GetParam(), "closed by the test");
  auto status = proc_->Wait(40s);
  ASSERT_TRUE(status.has_value()) << "still running 40 s after the close\n" << proc_->Stderr();
  EXPECT_TRUE(status->Exited(1)) << status->Describe() << "\n" << proc_->Stderr();
  EXPECT_EQ(LinesWith(proc_->Stderr(), std::to_string(GetParam())).size(), 1u) << proc_->Stderr();
  EXPECT_EQ(Changed(CommandChange::kDeleted), kAllNames);
  EXPECT_EQ(server_.Connections().size(), connections) << "the bot connected again";
  EXPECT_EQ(proc_->Stdout(), kRunning);
}

INSTANTIATE_TEST_SUITE_P(Codes, FatalCloseTest, ::testing::Values(4004, 4013, 4014));

struct StreamsCase {
  const char* what;
  bool close_stdout;
  bool close_stderr;
};

std::ostream& operator<<(std::ostream& os, const StreamsCase& c) { return os << c.what; }

class ClosedStreamsTest : public ShutdownTest, public ::testing::WithParamInterface<StreamsCase> {};

TEST_P(ClosedStreamsTest, NeitherKillNorStopTheBot) {
  const StreamsCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Launch([&](testsupport::ProcessOptions& o) {
    o.close_stdout_reader = c.close_stdout;
    o.close_stderr_reader = c.close_stderr;
  }));
  // Started: the Gateway logged that it is ready, all six commands are registered and the
  // handlers answer; "Bot is running..." (on a closed stream, perhaps) comes right after.
  ASSERT_TRUE(server_.WaitFor([&] { return Changed(CommandChange::kCreated).size() == 6; }, 30s))
      << proc_->Stderr();
  // The emulator logs the last creation before the bot has its answer and attaches the
  // handlers, and either stream may be closed: pings until one is answered.
  bool answered = false;
  for (int n = 0; n < 20 && !answered; ++n) {
    auto first = server_.InjectInteraction(Ping());
    answered = server_.WaitForReply(first.id, 500ms).has_value();
  }
  ASSERT_TRUE(answered) << proc_->Stderr();
  // A lost connection makes the bot log again, and it must still be there afterwards.
  server_.DropGateway();
  ASSERT_TRUE(server_.WaitForResume(1, 30s)) << proc_->Stderr();
  auto second = server_.InjectInteraction(Ping());
  EXPECT_TRUE(server_.WaitForReply(second.id, 10s)) << proc_->Stderr();
  ASSERT_TRUE(proc_->Running());

  // Past the line, written or failed, main blocks waiting for a signal.
  ASSERT_TRUE(proc_->WaitForMainThreadAsleep(10s)) << proc_->Stderr();
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  auto status = proc_->WaitOrKill(40s);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << proc_->Stderr();
  EXPECT_EQ(Changed(CommandChange::kDeleted), kAllNames);
  EXPECT_EQ(ClientCloseCode(), 1000);
  if (!c.close_stdout) {
    EXPECT_EQ(proc_->Stdout(), kRunning);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreamsTest,
                         ::testing::Values(StreamsCase{"stdout", true, false},
                                           StreamsCase{"stderr", false, true},
                                           StreamsCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(ShutdownTest, DiscordHangingOnTheDeletionsHoldsTheShutdownNoLongerThanItsBudget) {
  // Every attempt of every deletion would hang: 6 commands, 4 attempts each, 20 s per attempt.
  server_.QueueFault("DELETE", kCommandPath, Fault::DelayHeaders(120s), 24);
  ASSERT_NO_FATAL_FAILURE(LaunchAndWaitRunning());

  ASSERT_TRUE(proc_->Signal(SIGTERM));
  // The budget is 30 s; a margin for a loaded machine, far below what the hanging would take.
  auto status = proc_->Wait(40s);
  ASSERT_TRUE(status.has_value()) << "still shutting down after 40 s\n" << proc_->Stderr();
  EXPECT_TRUE(status->Exited(0)) << status->Describe() << "\n" << proc_->Stderr();
  const auto lines = LinesWith(proc_->Stderr(), "cannot delete");
  EXPECT_EQ(lines.size(), 6u) << proc_->Stderr();
  for (std::size_t n = 0; n < lines.size() && n < kAllNames.size(); ++n) {
    EXPECT_THAT(lines[n], HasSubstr("cannot delete '" + kAllNames[n] + "' command: "));
  }
  EXPECT_EQ(ClientCloseCode(), 1000);
  EXPECT_EQ(proc_->Stdout(), kRunning);
}

// The bot's connection string with the statement timeout switched off (the user's own value wins
// over the pool's), so that awards wait for a row lock rather than fail after a few seconds.
std::string WithoutStatementTimeout(const std::string& url) {
  if (url.rfind("postgres", 0) == 0) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") +
           "options=-c%20statement_timeout%3D0";
  }
  return url + " options='-c statement_timeout=0'";
}

TEST_F(ShutdownTest, EventsQueuedAtTheSignalAreAllHandledBeforeTheExit) {
  // 3,000 members with a row each at 0 XP: every message earns 1 to 3 XP (no roll below level
  // 5), so rows above 0 XP count the awards.
  constexpr int kMessages = 3000;
  AddMembers(kMessages);
  std::string rows_sql = "INSERT INTO levels (guild, user_id, level, xp) VALUES ";
  for (int n = 0; n < kMessages; ++n) {
    rows_sql += (n == 0 ? "(" : ",(") + guild_ + "," + Member(n) + ",0,0)";
  }
  testsupport::ExecSQL(rows_sql);
  testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + guild_ +
                       ", true)");
  ASSERT_NO_FATAL_FAILURE(Launch(
      [](testsupport::ProcessOptions& o) {
        o.env["DB_HOST"] = WithoutStatementTimeout(o.env["DB_HOST"]);
      },
      /*wait_running=*/true));

  // This guild's rows locked: every award's write waits, so the messages queue up behind the
  // workers and the backlog is still there when the signal comes.
  pqxx::connection lock_conn(testsupport::TestDatabaseURL());
  pqxx::work lock(lock_conn);
  lock.exec("SELECT 1 FROM levels WHERE guild = " + guild_ + " FOR UPDATE");
  for (int n = 0; n < kMessages; ++n) {
    server_.InjectMessage({guild_, testsupport::world::kGeneral, Member(n), "hi", "", {}});
  }
  // The bot reports in its heartbeats what it has read; once the last message is in, all of
  // them are queued (or waiting on the lock).
  const int last = server_.LastSequence();
  ASSERT_TRUE(server_.WaitFor([&] { return HeartbeatReached(last); }, 30s)) << proc_->Stderr();
  auto awarded = [&] {
    auto rows =
        testsupport::QuerySQL("SELECT count(*) FROM levels WHERE xp > 0 AND guild = " + guild_);
    return rows.size() == 1 ? rows[0][0].value_or("") : std::string("?");
  };
  ASSERT_EQ(awarded(), "0");

  ASSERT_TRUE(proc_->Signal(SIGTERM));
  // The shutdown is waiting for the queued awards; let them through. Proving an absence: the bot
  // does not exit in this time while they are held.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(proc_->Running()) << proc_->Stderr();
  lock.commit();
  auto status = proc_->WaitOrKill(40s);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << proc_->Stderr();
  EXPECT_EQ(awarded(), std::to_string(kMessages)) << proc_->Stderr();
  EXPECT_EQ(Changed(CommandChange::kDeleted), kAllNames);
  EXPECT_EQ(ClientCloseCode(), 1000);
}

}  // namespace

TEST_F(ShutdownTest,
       LevelUpsQueuedAtTheSignalAreAnnouncedWithinTheBudgetAndTheRestCountedInOneLine) {
  // Members one message short of level 5, which rewards a role. The channel takes 10 messages a
  // second, so the announcements queue far beyond what the shutdown can send.
  constexpr int kLevelUps = 600;
  const std::string role = testsupport::world::kRoleVeteran;
  AddMembers(kLevelUps);
  server_.AddRole(guild_, {role, "Veteran", 0, 2, 0, false});
  server_.SetChannelRateLimit(testsupport::world::kGeneral, 10, 1000ms);
  std::string rows_sql = "INSERT INTO levels (guild, user_id, level, xp) VALUES ";
  for (int n = 0; n < kLevelUps; ++n) {
    rows_sql += (n == 0 ? "(" : ",(") + guild_ + "," + Member(n) + ",4,99)";
  }
  testsupport::ExecSQL(rows_sql);
  testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + guild_ +
                       ", true)");
  testsupport::ExecSQL("INSERT INTO levelrewards (guild_id, levelreq, role) VALUES (" + guild_ +
                       ", 5, " + role + ")");
  ASSERT_NO_FATAL_FAILURE(LaunchAndWaitRunning());
  for (int n = 0; n < kLevelUps; ++n) {
    server_.InjectMessage({guild_, testsupport::world::kGeneral, Member(n), "hi", "", {}});
  }
  // Every level stored: every announcement has been handed to the queue.
  ASSERT_TRUE(server_.WaitFor(
      [&] {
        auto rows = testsupport::QuerySQL(
            "SELECT count(*) FROM levels WHERE level = 5 AND guild = " + guild_);
        return rows.size() == 1 && rows[0][0].value_or("") == std::to_string(kLevelUps);
      },
      30s))
      << proc_->Stderr();

  ASSERT_TRUE(proc_->Signal(SIGTERM));
  auto status = proc_->WaitOrKill(40s);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << proc_->Stderr();
  // Nothing vanished: what was not sent is counted, in one line, and no grant has a line of its
  // own for it.
  const auto sent = static_cast<int>(server_.MessagesIn(testsupport::world::kGeneral).size());
  const auto granted = static_cast<int>(server_.RoleGrants().size());
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, kLevelUps) << "the budget cannot have sent them all";
  const auto lines = LinesWith(proc_->Stderr(), "level-up announcement");
  ASSERT_EQ(lines.size(), 1u) << sent << " sent, " << granted << " granted\n" << proc_->Stderr();
  EXPECT_THAT(lines[0], HasSubstr("shutdown: " + std::to_string(kLevelUps - sent) +
                                  " level-up announcements not sent, " +
                                  std::to_string(kLevelUps - granted) + " role grants not made"));
  EXPECT_TRUE(LinesWith(proc_->Stderr(), "Failed to add role reward").empty()) << proc_->Stderr();
  EXPECT_EQ(ClientCloseCode(), 1000);
}
