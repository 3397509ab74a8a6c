// Whole-process tests of the message path through database outages: the real bot against the
// Discord emulator and a PostgreSQL server of each test's own, which the test restarts, stops
// for 20 seconds, or blocks with a table lock while messages keep coming.
//
// Every message comes from a member of its own, so each award creates one row holding 1 to 3
// XP: the number of rows counts the messages awarded, and an XP above 3 shows a message that
// was awarded twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>
#include <thread>

#include "support/bot_harness.hpp"
#include "support/pg_cluster.hpp"
#include "support/tcp_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::BotHarness;
using testsupport::BotHarnessOptions;
using testsupport::PrivateCluster;
namespace world = testsupport::world;

constexpr std::string_view kFailingLine = "Awards are failing, retrying: ";

int Count(std::string_view text, std::string_view part) {
  int n = 0;
  for (std::size_t pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + 1)) {
    ++n;
  }
  return n;
}

// Messages from distinct members, injected at a steady rate on a thread of their own.
class Flood {
 public:
  Flood(fakediscord::Server& discord, std::string guild, int per_second)
      : discord_(discord), guild_(std::move(guild)), per_second_(per_second) {}
  ~Flood() { Stop(); }

  void Start() {
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      while (!stop_) {
        const auto due = start + std::chrono::microseconds(1000000LL * sent_ / per_second_);
        std::this_thread::sleep_until(due);
        const std::string author = std::to_string(400000000000000000LL + sent_);
        discord_.InjectMessage({guild_, world::kGeneral, author, "flood", "", {}});
        ++sent_;
      }
    });
  }
  /// Stops the flood and returns the number of messages sent.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }
  int sent() const { return sent_; }

 private:
  fakediscord::Server& discord_;
  const std::string guild_;
  const int per_second_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

struct Awarded {
  long rows = 0;
  long min_xp = 0;
  long max_xp = 0;
  long max_level = 0;
};

class DatabaseOutageE2E : public ::testing::Test {
 protected:
  void SetUp() override { StartBot(""); }

  // The bot on the cluster, or on `url` when one is given (a way to the cluster).
  void StartBot(const std::string& url) {
    ASSERT_TRUE(cluster_.ok());
    BotHarnessOptions options;
    options.database_url = url.empty() ? cluster_.url() : url;
    bot_ = std::make_unique<BotHarness>(options);
    ASSERT_TRUE(bot_->started());
    Exec("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + bot_->guild() + ", true)");
  }

  void Exec(const std::string& sql) { testsupport::QuerySQL(sql, cluster_.url()); }

  Awarded Read() {
    auto rows = testsupport::QuerySQL(
        "SELECT count(*), coalesce(min(xp), 0), coalesce(max(xp), 0), coalesce(max(level), 0) "
        "FROM levels WHERE guild = " +
            bot_->guild(),
        cluster_.url());
    return Awarded{std::stol(*rows[0][0]), std::stol(*rows[0][1]), std::stol(*rows[0][2]),
                   std::stol(*rows[0][3])};
  }

  // Waits (bounded) until `sent` messages are stored, then checks that each was awarded once.
  void ExpectEveryMessageAwardedOnce(int sent, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Awarded a = Read();
    while (a.rows < sent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      a = Read();
    }
    EXPECT_EQ(a.rows, sent) << "awards lost; bot log:\n" << bot_->Log();
    EXPECT_GE(a.min_xp, 1);
    EXPECT_LE(a.max_xp, 3) << "a message was awarded twice";
    EXPECT_EQ(a.max_level, 0);
  }

  // Waits (bounded) until at least `n` awards are stored: the flood is under way.
  void WaitForAwards(long n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Read().rows < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no awards; bot log:\n"
                                                            << bot_->Log();
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits (bounded) until the bot logged the end of the outage: awards go through again while
  // the flood is still running.
  void WaitForRecovery() {
    ASSERT_TRUE(bot_->process()->WaitForStderr("Awards recovered", 60s))
        << "no recovery; bot log:\n"
        << bot_->Log();
  }

  // The outage was logged as one line when it began and one when it ended, none lost.
  void ExpectOneOutageLogged() {
    const std::string log = bot_->Log();
    EXPECT_EQ(Count(log, kFailingLine), 1) << log;
    EXPECT_EQ(Count(log, "Awards recovered; 0 lost\n"), 1) << log;
    EXPECT_EQ(Count(log, "Awards recovered"), 1) << log;
    for (const std::string& line : testsupport::SplitLines(log)) {
      EXPECT_EQ(line.find('\t'), std::string::npos) << "a continuation line: " << line;
    }
  }

  // Each outage was logged as one line when it began and one when it ended, none lost; there may
  // be several (connections found dead one after another).
  void ExpectOutagesLoggedAndOver() {
    const std::string log = bot_->Log();
    const int failing = Count(log, kFailingLine);
    EXPECT_GE(failing, 1) << log;
    EXPECT_EQ(Count(log, "Awards recovered; 0 lost\n"), failing) << log;
    EXPECT_EQ(Count(log, "Awards recovered"), failing) << log;
  }

  PrivateCluster cluster_;
  std::unique_ptr<BotHarness> bot_;
};

TEST_F(DatabaseOutageE2E, ARestartDuringAFloodLosesNoAward) {
  Flood flood(bot_->discord(), bot_->guild(), 300);
  flood.Start();
  ASSERT_NO_FATAL_FAILURE(WaitForAwards(100));
  ASSERT_TRUE(cluster_.Restart());
  ASSERT_NO_FATAL_FAILURE(WaitForRecovery());
  const int sent = flood.Stop();
  ExpectEveryMessageAwardedOnce(sent, 60s);
  ExpectOneOutageLogged();
}

TEST_F(DatabaseOutageE2E, ATwentySecondStopLosesNoAward) {
  Flood flood(bot_->discord(), bot_->guild(), 50);
  flood.Start();
  ASSERT_NO_FATAL_FAILURE(WaitForAwards(20));
  ASSERT_TRUE(cluster_.Halt());
  // Not a wait for an event: the outage itself, twenty seconds long.
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(cluster_.Resume());
  ASSERT_NO_FATAL_FAILURE(WaitForRecovery());
  const int sent = flood.Stop();
  ExpectEveryMessageAwardedOnce(sent, 60s);
  ExpectOneOutageLogged();
}

TEST_F(DatabaseOutageE2E, CommandsAreAnsweredInTimeWhileATableLockHoldsUpAFlood) {
  // Another session takes the member table away from everyone for longer than the checks need.
  pqxx::connection locker(cluster_.url());
  pqxx::work lock(locker);
  lock.exec("LOCK TABLE levels IN ACCESS EXCLUSIVE MODE");
  const auto locked_at = std::chrono::steady_clock::now();
  constexpr auto kHeld = 30s;

  // As many messages as the bot has handler threads, which commands share: each one stuck on
  // the lock until its statement gives up, and the commands queued behind them. The emulator
  // refuses an answer later than Discord's three seconds.
  constexpr int kHandlerThreads = 64;
  for (int i = 0; i < kHandlerThreads; ++i) {
    bot_->discord().InjectMessage({bot_->guild(),
                                   world::kGeneral,
                                   std::to_string(400000000000000000LL + i),
                                   "flood",
                                   "",
                                   {}});
  }
  // The commands come once the flood is held up: its statements wait on the lock.
  const auto held_up = std::chrono::steady_clock::now() + 20s;
  while (testsupport::QuerySQL("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                               "AND datname = current_database()",
                               cluster_.url())
             .empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), held_up)
        << "no statement waits on the lock; bot log:\n"
        << bot_->Log();
    std::this_thread::sleep_for(20ms);
  }

  auto ping = bot_->discord().InjectInteraction(bot_->Command("ping"));
  auto pong = bot_->discord().WaitForReply(ping.id, 10s);
  ASSERT_TRUE(pong) << "/ping unanswered under the lock; bot log:\n" << bot_->Log();
  EXPECT_EQ(pong->data.value("content", ""), "Pong!");

  // A command that needs the locked table answers its failure text in time.
  auto rank = bot_->discord().InjectInteraction(bot_->Command("rank"));
  auto failed = bot_->discord().WaitForReply(rank.id, 10s);
  ASSERT_TRUE(failed) << "/rank unanswered under the lock; bot log:\n" << bot_->Log();
  EXPECT_EQ(failed->data.value("content", ""), "Failed to load level.");
  EXPECT_EQ(failed->data.value("flags", 0), 64);

  ASSERT_LT(std::chrono::steady_clock::now() - locked_at, kHeld)
      << "the checks outlasted the lock, which proves nothing";
  lock.abort();
  // Once the table is free again, messages earn as before.
  bot_->discord().InjectMessage({bot_->guild(), world::kGeneral, world::kMember, "after", "", {}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (testsupport::QuerySQL("SELECT 1 FROM levels WHERE guild = " + bot_->guild() +
                                   " AND user_id = " + world::kMember,
                               cluster_.url())
             .empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << bot_->Log();
    std::this_thread::sleep_for(100ms);
  }
}

// A table lock held while messages keep coming (what CREATE INDEX and REINDEX take, or all
// access taken away): the statements it holds up are cancelled by the server's statement timeout
// and retried like those of a lost connection, so none is lost and the log tells the outage.
struct LockCase {
  const char* mode;
  std::chrono::seconds held;
};

class TableLockE2E : public DatabaseOutageE2E, public ::testing::WithParamInterface<LockCase> {};

TEST_P(TableLockE2E, ALockDuringAFloodLosesNoAward) {
  Flood flood(bot_->discord(), bot_->guild(), 50);
  flood.Start();
  ASSERT_NO_FATAL_FAILURE(WaitForAwards(20));
  {
    pqxx::connection locker(cluster_.url());
    pqxx::work lock(locker);
    lock.exec(std::string("LOCK TABLE levels IN ") + GetParam().mode + " MODE");
    // Not a wait for an event: the lock itself, held this long.
    std::this_thread::sleep_for(GetParam().held);
    lock.abort();
  }
  const int sent = flood.Stop();
  ExpectEveryMessageAwardedOnce(sent, 60s);
  ASSERT_NO_FATAL_FAILURE(WaitForRecovery());
  ExpectOneOutageLogged();
}

INSTANTIATE_TEST_SUITE_P(Locks, TableLockE2E,
                         ::testing::Values(LockCase{"SHARE", 10s},
                                           LockCase{"ACCESS EXCLUSIVE", 30s}),
                         [](const ::testing::TestParamInfo<LockCase>& info) {
                           return std::string(info.param.mode[0] == 'S' ? "Share" : "Exclusive") +
                                  std::to_string(info.param.held.count()) + "s";
                         });

// The bot reaches the database through a proxy that stops forwarding on the connections open at
// one moment without closing them, as a failed-over address or a dropped NAT entry does, while
// new connections go through.
class DeafConnectionsE2E : public DatabaseOutageE2E {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.ok());
    proxy_ = std::make_unique<testsupport::TcpProxy>(testsupport::PortOf(cluster_.url()));
    ASSERT_TRUE(proxy_->ok());
    StartBot(testsupport::WithPort(cluster_.url(), proxy_->port()));
  }

  std::unique_ptr<testsupport::TcpProxy> proxy_;
};

TEST_F(DeafConnectionsE2E, ConnectionsThatStopAnsweringLoseNoAwardAndHoldNoMember) {
  Flood flood(bot_->discord(), bot_->guild(), 50);
  flood.Start();
  ASSERT_NO_FATAL_FAILURE(WaitForAwards(100));
  ASSERT_GE(proxy_->Blackhole(), 1u);
  // Not a wait for an event: messages keep coming for a while after the connections went deaf.
  std::this_thread::sleep_for(5s);
  const int sent = flood.Stop();
  ExpectEveryMessageAwardedOnce(sent, 60s);
  ASSERT_NO_FATAL_FAILURE(WaitForRecovery());
  ExpectOutagesLoggedAndOver();
  // No award is left holding a member or a handler: the bot stops as it does when all is well.
  ASSERT_TRUE(bot_->process()->Signal(SIGTERM));
  const auto status = bot_->process()->WaitOrKill(30s);
  EXPECT_TRUE(status.Exited(0)) << status.Describe() << "\n" << bot_->Log();
  EXPECT_EQ(bot_->Log().find("still running"), std::string::npos) << bot_->Log();
}

}  // namespace
