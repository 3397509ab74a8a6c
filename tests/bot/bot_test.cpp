/*
 * Runs a bot::Bot against a fake Discord server and judges it by what that server recorded:
 * requests, command changes, replies and the WebSocket close code. The fixture starts and seeds
 * the server, and MakeBot then points a new bot's session at it. Tests take the bot from NewBot
 * through Start, which registers the commands and then attaches the handlers, to Close, which
 * deletes what was registered and ends the Gateway connection. Faults queued on the server
 * beforehand make chosen requests fail or stall. What the bot logs is read by capturing standard
 * error around the one call under test.
 */
#include "bot/bot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bot/signal_queue.hpp"
#include "commands/commands.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/process.hpp"

namespace {

using fakediscord::CommandChange;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testsupport::LinesWith;
namespace example = fakediscord::example;

// Route patterns for QueueFault; the stars stand for the ids. Creations are a POST to this path.
constexpr const char* kCommandsPath = "/api/v10/applications/*/guilds/*/commands";
// Deletions name one command, so they carry one more segment and need a pattern of their own.
constexpr const char* kCommandPath = "/api/v10/applications/*/guilds/*/commands/*";
// In registration order, which tests rely on: they compare whole lists with it and match the n-th
// log line to the n-th name.
const std::vector<std::string> kAllNames = {"ping", "help",        "slvl",
                                            "rank", "leaderboard", "rewards"};

// Keeps the order of the log, so comparing the result with a list checks the sequence of changes
// as well as which commands they touched.
std::vector<std::string> Names(const std::vector<fakediscord::CommandEvent>& log,
                               CommandChange change) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    if (e.change == change) out.push_back(e.name);
  }
  return out;
}

// Each test gets a server of its own, so records and queued faults do not carry over from one test
// to the next.
class BotTest : public ::testing::Test {
 protected:
  // The server has to be started first: MakeBot copies its base addresses into the session
  // options.
  void SetUp() override {
    server_.Start();
    server_.SeedExample();
  }

  // Overwrites the addresses, the thread count and the open timeout, and leaves the caller's other
  // options, such as on_fatal, as given. Returns null after recording a failure, so callers check
  // the pointer before using it.
  std::unique_ptr<bot::Bot> MakeBot(const std::string& token, const std::string& guild,
                                    discord::SessionOptions options = {}) {
    options.api_base = server_.api_base();
    options.cdn_base = server_.cdn_base();
    options.worker_threads = 4;
    options.open_timeout = milliseconds(5000);
    auto b = bot::NewBot(token, server_.options().application_id, guild, commands::AllCommands(),
                         nullptr, options);
    // EXPECT and not ASSERT: a fatal assertion returns void, which a function with a result cannot
    // do.
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? std::move(b).value() : nullptr;
  }
  std::unique_ptr<bot::Bot> MakeBot() { return MakeBot(server_.token(), example::kGuild); }

  // Empty both when no connection was made and when the latest one has no close code from the
  // client yet, so a test can poll it until it has a value.
  std::optional<int> ClientCloseCode() const {
    auto conns = server_.Connections();
    if (conns.empty()) return std::nullopt;
    return conns.back().client_close_code;
  }

  fakediscord::Server server_;
};

// Building a bot is purely local: the server must have seen neither a request nor a connection
// until Start is called.
TEST_F(BotTest, NewBotContactsNobody) {
  auto b = MakeBot();
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(server_.Connections().empty());
  EXPECT_TRUE(b->registeredCommands().empty());
  EXPECT_EQ(b->Commands, commands::AllCommands());
}

TEST_F(BotTest, StartRegistersAllInOrderAndCloseDeletesExactlyThose) {
  auto b = MakeBot();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->Start().ok());

  EXPECT_EQ(Names(server_.CommandLog(), CommandChange::kCreated), kAllNames);
  // Names and ids are copied before Close, to be compared afterwards with the deletions the server
  // logged.
  std::vector<std::string> registered;
  std::vector<std::string> ids;
  for (const auto& c : b->registeredCommands()) {
    registered.push_back(c.name);
    ids.push_back(c.id);
    EXPECT_FALSE(c.id.empty()) << c.name;
  }
  EXPECT_EQ(registered, kAllNames);
  EXPECT_EQ(server_.Commands(example::kGuild).size(), 6u);

  auto closed = b->Close();
  EXPECT_TRUE(closed.ok()) << closed.error().message();
  std::vector<std::string> deletedIds;
  for (const auto& e : server_.CommandLog()) {
    if (e.change == CommandChange::kDeleted) deletedIds.push_back(e.id);
  }
  // Equal lists mean the same ids in the same order: a deletion skipped, repeated or aimed at
  // another command would show here.
  EXPECT_EQ(deletedIds, ids);
  EXPECT_TRUE(server_.Commands(example::kGuild).empty());
  // Polled, since the server notes the close on its own side of the connection. 1000 is the
  // WebSocket code for a normal closure.
  ASSERT_TRUE(server_.WaitFor([&] { return ClientCloseCode().has_value(); }, milliseconds(3000)));
  EXPECT_EQ(ClientCloseCode(), 1000);
}

TEST_F(BotTest, AFailedCreationIsLoggedSkippedAndNotDeletedLater) {
  // Two normal answers, then Discord rejects the third definition.
  server_.QueueFault("POST", kCommandsPath, fakediscord::Fault::DelayHeaders(milliseconds(0)), 2);
  // Faults are used up in the order they were queued: "ping" and "help" take the two zero delays,
  // which change nothing, and the third POST, for "slvl", gets this 400.
  server_.QueueFault("POST", kCommandsPath,
                     fakediscord::Fault::Status(400, 50035, "Invalid Form Body"));
  auto b = MakeBot();
  ASSERT_NE(b, nullptr);

  testing::internal::CaptureStderr();
  auto started = b->Start();
  // Fetched before the assertions: a failed ASSERT leaves the test at once and would leave
  // standard error captured.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error().message();

  auto lines = LinesWith(log, "Cannot create");
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_THAT(lines[0], HasSubstr("Cannot create 'slvl' command: "));
  EXPECT_THAT(lines[0], HasSubstr("Invalid Form Body"));

  std::vector<std::string> registered;
  for (const auto& c : b->registeredCommands()) registered.push_back(c.name);
  // The full list without "slvl": registration went on after the failure, and Close below must
  // delete these five and not try the sixth.
  const std::vector<std::string> five = {"ping", "help", "rank", "leaderboard", "rewards"};
  EXPECT_EQ(registered, five);

  ASSERT_TRUE(b->Close().ok());
  EXPECT_EQ(Names(server_.CommandLog(), CommandChange::kDeleted), five);
}

TEST_F(BotTest, EveryCreationFailingStillStartsAndCloseOnlyCloses) {
  fakediscord::GuildSpec closedGuild;
  closedGuild.id = "900000000000000777";
  closedGuild.name = "not authorised";
  // Makes the server turn down command creation in this guild, so no fault has to be queued for
  // each request.
  closedGuild.commands_authorized = false;
  server_.AddGuild(closedGuild);
  auto b = MakeBot(server_.token(), closedGuild.id);
  ASSERT_NE(b, nullptr);

  testing::internal::CaptureStderr();
  auto started = b->Start();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto lines = LinesWith(log, "Cannot create");
  ASSERT_EQ(lines.size(), 6u) << log;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    EXPECT_THAT(lines[n], HasSubstr("Cannot create '" + kAllNames[n] + "' command: "));
  }
  EXPECT_TRUE(b->registeredCommands().empty());

  // Forgets the requests made by Start, so that the loop below sees what Close sent.
  server_.ClearRecords();
  ASSERT_TRUE(b->Close().ok());
  for (const auto& r : server_.Requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  ASSERT_TRUE(server_.WaitFor([&] { return ClientCloseCode().has_value(); }, milliseconds(3000)));
  EXPECT_EQ(ClientCloseCode(), 1000);
}

TEST_F(BotTest, ACommandDeletedMeanwhileIsLoggedAndTheRestStillGoes) {
  auto b = MakeBot();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->Start().ok());
  const auto& help = b->registeredCommands().at(1);
  ASSERT_EQ(help.name, "help");
  // Someone removes /help by hand while the bot runs.
  ASSERT_TRUE(b->Session->DeleteGuildCommand(b->AppID, b->GuildID, help.id).ok());

  testing::internal::CaptureStderr();
  auto closed = b->Close();
  std::string log = testing::internal::GetCapturedStderr();
  // A deletion that fails is logged and does not turn the result of Close into an error.
  EXPECT_TRUE(closed.ok());
  auto lines = LinesWith(log, "cannot delete");
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_THAT(lines[0], HasSubstr("cannot delete 'help' command: "));
  EXPECT_TRUE(server_.Commands(example::kGuild).empty());
  ASSERT_TRUE(server_.WaitFor([&] { return ClientCloseCode().has_value(); }, milliseconds(3000)));
  EXPECT_EQ(ClientCloseCode(), 1000);
}

TEST_F(BotTest, ARefusedTokenFailsStartBeforeAnyCommandOrHandler) {
  auto b = MakeBot("not-the-token", example::kGuild);
  ASSERT_NE(b, nullptr);
  auto started = b->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(started.error().message().empty());
  EXPECT_FALSE(started.error().message().find("not-the-token") != std::string::npos)
      << "the token leaked into " << started.error().message();
  // Other requests are allowed; a POST would mean that Start had gone on to create commands with a
  // refused token.
  for (const auto& r : server_.Requests()) EXPECT_NE(r.method, "POST") << r.path;
  EXPECT_TRUE(server_.CommandLog().empty());
}

TEST_F(BotTest, HandlersAreAttachedOnlyAfterTheLastCreation) {
  // Hold the last creation back long enough to inject an interaction while Start still runs.
  server_.QueueFault("POST", kCommandsPath, fakediscord::Fault::DelayHeaders(milliseconds(0)), 5);
  server_.QueueFault("POST", kCommandsPath, fakediscord::Fault::DelayHeaders(milliseconds(1500)));
  auto b = MakeBot();
  ASSERT_NE(b, nullptr);
  // Declared after the bot, so if an assertion leaves the test early, the future's destructor
  // waits for Start to return before the bot is destroyed.
  auto start = std::async(std::launch::async, [&] { return b->Start(); });

  // Five logged creations mean that Start is at the sixth, which is held back for 1500 ms. The
  // early interaction is injected inside that window.
  ASSERT_TRUE(
      server_.WaitFor([&] { return server_.CommandLog().size() >= 5; }, milliseconds(5000)));
  fakediscord::InteractionSpec ping;
  ping.guild_id = example::kGuild;
  ping.channel_id = example::kGeneral;
  ping.user_id = example::kAlice;
  ping.command_name = "ping";
  auto early = server_.InjectInteraction(ping);
  ASSERT_TRUE(start.get().ok());

  auto late = server_.InjectInteraction(ping);
  auto reply = server_.WaitForReply(late.id, milliseconds(3000));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data.value("content", ""), "Pong!");
  // Checked last on purpose: by the time the late interaction has its reply, the early one has had
  // longer to get one.
  EXPECT_FALSE(server_.ReplyTo(early.id).has_value());
  (void)b->Close();
}

// The 24 queued faults are enough for four attempts at each of the six deletions.
TEST_F(BotTest, CloseEndsByItsDeadlineWhenDiscordHangsOnTheDeletions) {
  auto b = MakeBot();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->Start().ok());
  // Every attempt at every deletion would hang far past any deadline.
  server_.QueueFault("DELETE", kCommandPath, fakediscord::Fault::DelayHeaders(milliseconds(60000)),
                     24);
  testing::internal::CaptureStderr();
  // Runs on another thread so that the test can limit its own wait: Close gets 3 seconds and the
  // test allows 15.
  auto closing = std::async(std::launch::async, [&] {
    return b->Close(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  });
  // The deadline plus what the session needs at most for the Gateway's closing handshake.
  const bool ended = closing.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "Close outlasted its deadline by far";
  // One line for each of the six commands: those the deadline cut off are reported too, not
  // dropped silently.
  EXPECT_EQ(LinesWith(log, "cannot delete").size(), 6u) << log;
  ASSERT_TRUE(server_.WaitFor([&] { return ClientCloseCode().has_value(); }, milliseconds(3000)));
  EXPECT_EQ(ClientCloseCode(), 1000);
}

// Each case in a child of its own: the queue changes process-wide signal handling.
class BotDeathTest : public BotTest {
 protected:
  // The "threadsafe" style re-executes the test binary for the child, which runs this set-up again
  // and so talks to a server of its own.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BotTest::SetUp();
  }
};

// The queue is installed before the bot exists, so that threads started later inherit the blocked
// signals. The exit status tells which step went wrong: 3 the installation, 4 building or starting
// the bot, 5 a wake-up for another reason, 6 deletions that differ from the full list.
TEST_F(BotDeathTest, ASessionEndingForGoodWakesTheWaiterForAnOrderlyShutdown) {
  // The Gateway calls on_fatal on its own thread; the queue given as NewBot's option must wake
  // the waiting main thread, which then shuts the bot down as after a signal.
  EXPECT_EXIT(
      {
        auto q = bot::SignalQueue::Install();
        if (!q.ok()) _exit(3);
        discord::SessionOptions options;
        options.on_fatal = (*q)->SessionEndedCallback();
        auto b = MakeBot(server_.token(), example::kGuild, options);
        if (b == nullptr || !b->Start().ok()) _exit(4);
        (*q)->Subscribe();
        std::thread gateway([&] { b->Session->options().on_fatal("closed with code 4004"); });
        const int wake = (*q)->Wait();
        gateway.join();
        if (wake != bot::SignalQueue::kSessionEnded) _exit(5);
        (void)b->Close();
        _exit(Names(server_.CommandLog(), CommandChange::kDeleted) == kAllNames ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
