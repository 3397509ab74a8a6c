// One Gateway connection against the Discord emulator: identifying and resuming, the back-off
// and the reconnects that skip it, the identify budget and pace, answers that never come, and
// the reader's pauses.

#include "discord/gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discord/session.hpp"
#include "discord/session_fixture.hpp"
#include "support/fakediscord/fakediscord.hpp"

namespace discord {
namespace {

using namespace session_testing;  // NOLINT(build/namespaces)

using GatewayConnectionTest = SessionTest;

TEST_F(GatewayConnectionTest,
       AServerThatInvalidatesEverySessionGetsIdentifiesNoFasterThanTheBackoff) {
  fakediscord::Options o = EmulatorOptions();
  o.invalidate_after_ready = true;
  fakediscord::Server hostile(o);
  hostile.SeedExample();
  hostile.Start();
  GatewayOptions g = GatewayOn(hostile);
  g.backoff_base = milliseconds(100);
  g.reidentify_min = milliseconds(0);
  g.reidentify_max = milliseconds(0);
  Gateway gw(g, nullptr);
  ASSERT_TRUE(gw.Open(hostile.gateway_url(), kWait).ok());
  ASSERT_TRUE(hostile.WaitForIdentify(6, milliseconds(15000)));
  gw.Close(1000);
  std::vector<fakediscord::Clock::time_point> identified;
  for (const auto& f : hostile.ClientFrames()) {
    if (f.op == 2) identified.push_back(f.time);
  }
  ASSERT_GE(identified.size(), 6u);
  // Each READY made the connection look fine; none stayed up long enough to reset the back-off,
  // so the waits double: at least 50, 100, 200, 400, 800 ms.
  milliseconds floor(50);
  for (std::size_t i = 1; i < 6; ++i, floor *= 2) {
    EXPECT_GE(identified[i] - identified[i - 1], floor) << "identify " << i + 1;
  }
  EXPECT_EQ(gw.identify_count(), static_cast<int>(identified.size()));
  for (const std::string& w : hostile.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
}

TEST_F(GatewayConnectionTest, AShardIdentifiesWithItsIdAndCountAndResumesWithout) {
  GatewayOptions g = GatewayOn(server_);
  g.shard_id = 0;
  g.shard_count = 3;
  Gateway gw(g, nullptr);
  ASSERT_TRUE(gw.Open(server_.gateway_url(), kWait).ok());
  auto identify = FramesOn(0, 2);
  ASSERT_EQ(identify.size(), 1u);
  EXPECT_EQ(identify[0].raw,
            R"({"d":{"intents":3243773,"properties":{"browser":"kovra","device":"kovra",)"
            R"("os":"linux"},"shard":[0,3],"token":")" +
                server_.auth_header() + R"("},"op":2})");
  server_.DropGateway();
  ASSERT_TRUE(server_.WaitForResume(1, kWait));
  for (const auto& f : server_.ClientFrames()) {
    if (f.op == 6) {
      EXPECT_FALSE(f.d.contains("shard")) << f.raw;
    }
  }
  EXPECT_EQ(gw.identify_count(), 1);
}

TEST_F(GatewayConnectionTest, ShardsOfOneSchedulerShareTheBudgetAndTheirIOThreads) {
  auto scheduler = std::make_shared<IdentifyScheduler>(
      SessionStartLimit{1000, 50, milliseconds(60000), 1}, milliseconds(0));
  GatewayIO io(1);
  std::vector<std::unique_ptr<Gateway>> shards;
  for (int id = 0; id < 3; ++id) {
    GatewayOptions g = GatewayOn(server_);
    g.scheduler = scheduler;
    g.shard_id = id;
    g.shard_count = 3;
    shards.push_back(std::make_unique<Gateway>(g, nullptr, io));
  }
  for (auto& s : shards) ASSERT_TRUE(s->Start(server_.gateway_url()).ok());
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (auto& s : shards) ASSERT_TRUE(s->WaitOpen(deadline).ok());
  EXPECT_EQ(scheduler->identifies(), 3);
  for (auto& s : shards) EXPECT_EQ(s->identifies_left(), std::optional<int>(47));
  std::set<int> identified;
  for (const auto& f : server_.ClientFrames()) {
    if (f.op == 2) identified.insert(f.d.at("shard").at(0).get<int>());
  }
  EXPECT_EQ(identified, (std::set<int>{0, 1, 2}));
  // One shard's end leaves the others up.
  shards[1]->Close(1000);
  EXPECT_FALSE(shards[1]->running());
  EXPECT_TRUE(shards[0]->running() && shards[0]->ready());
  EXPECT_TRUE(shards[2]->running() && shards[2]->ready());
}

TEST_F(GatewayConnectionTest, TheGatewayCountsItsIdentifiesAgainstTheBudget) {
  GatewayOptions g = GatewayOn(server_);
  g.session_start_limit = SessionStartLimit{1000, 7, milliseconds(60000), 1};
  g.reidentify_min = milliseconds(0);
  g.reidentify_max = milliseconds(1);
  Gateway gw(g, nullptr);
  EXPECT_EQ(gw.identifies_left(), std::optional<int>(7));
  ASSERT_TRUE(gw.Open(server_.gateway_url(), kWait).ok());
  EXPECT_EQ(gw.identify_count(), 1);
  EXPECT_EQ(gw.identifies_left(), std::optional<int>(6));
  server_.SendInvalidSession(false);
  ASSERT_TRUE(server_.WaitForIdentify(2, kWait));
  ASSERT_TRUE(server_.WaitFor([&] { return gw.identify_count() == 2; }, kWait));
  EXPECT_EQ(gw.identifies_left(), std::optional<int>(5));
  // A resume spends nothing.
  server_.DropGateway();
  ASSERT_TRUE(server_.WaitForResume(1, kWait));
  EXPECT_EQ(gw.identify_count(), 2);
  EXPECT_EQ(gw.identifies_left(), std::optional<int>(5));
}

TEST_F(GatewayConnectionTest, CloseDuringTheBackoffEndsAtOnceWithoutAnotherConnection) {
  GatewayOptions g = GatewayOn(server_);
  g.backoff_base = milliseconds(6000);
  auto gw = std::make_unique<Gateway>(g, nullptr);
  ASSERT_TRUE(gw->Open(server_.gateway_url(), kWait).ok());
  // A close that blames the client is not one to come back from at once.
  server_.CloseGateway(4008, "Rate limited.");
  ASSERT_TRUE(server_.WaitFor([&] { return !server_.Connections()[0].open; }, kWait));
  // The client has seen the close once its session is no longer live; it then backs off (3 to
  // 6 s) before it connects again.
  ASSERT_TRUE(server_.WaitFor([&] { return !gw->ready(); }, kWait));
  EXPECT_TRUE(gw->running());
  gw->Close(1000);
  EXPECT_FALSE(gw->running());
  // Proving an absence: wait past the longest back-off.
  EXPECT_FALSE(server_.WaitForConnections(2, milliseconds(6500)));
}

// The back-off here is 15 to 30 s a failure: a reconnect that counted as one could not come within
// the test's wait.
TEST_F(GatewayConnectionTest, OpSevenAndTheLossOfALiveSessionResumeAtOnceHoweverOftenTheyCome) {
  struct Case {
    const char* name;
    std::function<void(fakediscord::Server&)> fault;
  } cases[] = {
      {"op 7", [](fakediscord::Server& s) { s.SendReconnect(); }},
      {"a dropped connection", [](fakediscord::Server& s) { s.DropGateway(); }},
      {"close 4000", [](fakediscord::Server& s) { s.CloseGateway(4000, "Unknown error."); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakediscord::Server discord(EmulatorOptions());
    discord.SeedExample();
    discord.Start();
    GatewayOptions g = GatewayOn(discord);
    g.backoff_base = milliseconds(30000);
    Gateway gw(g, nullptr);
    ASSERT_TRUE(gw.Open(discord.gateway_url(), kWait).ok());
    for (int n = 1; n <= 4; ++n) {
      c.fault(discord);
      ASSERT_TRUE(discord.WaitForResume(n, kWait)) << "reconnect " << n << " waited";
      // The next fault must meet a live session, not one whose RESUMED is still on its way.
      ASSERT_TRUE(discord.WaitFor([&] { return gw.ready(); }, kWait));
    }
    EXPECT_EQ(discord.IdentifyCount(), 1);
    gw.Close(1000);
    for (const std::string& w : discord.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
  }
}

// A RESUME or IDENTIFY that the server takes and never answers: heartbeats are acknowledged, so
// only a deadline on the answer ends the wait. Meanwhile the session is not called live.
TEST_F(GatewayConnectionTest, AnUnansweredResumeOrIdentifyIsGivenUpAndTriedAgain) {
  struct Case {
    const char* name;
    int identifies, resumes;
  } cases[] = {{"RESUME", 0, 1}, {"IDENTIFY", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakediscord::Server discord(EmulatorOptions());
    discord.SeedExample();
    discord.Start();
    GatewayOptions g = GatewayOn(discord);
    g.ready_timeout = milliseconds(500);
    g.backoff_base = milliseconds(100);
    Gateway gw(g, nullptr);
    const int op = c.resumes > 0 ? 6 : 2;
    if (c.resumes > 0) {
      ASSERT_TRUE(gw.Open(discord.gateway_url(), kWait).ok());
    }
    discord.LeaveUnanswered(c.identifies, c.resumes);
    if (c.resumes > 0) {
      discord.DropGateway();
    } else {
      ASSERT_TRUE(gw.Start(discord.gateway_url()).ok());
    }
    const int unanswered_on = c.resumes > 0 ? 1 : 0;
    ASSERT_TRUE(
        discord.WaitFor([&] { return !FramesOn(discord, unanswered_on, op).empty(); }, kWait));
    EXPECT_FALSE(gw.ready()) << "live while the answer is missing";
    ASSERT_TRUE(discord.WaitFor([&] { return gw.ready(); }, kWait)) << "still waiting";
    auto conns = discord.Connections();
    ASSERT_EQ(conns.size(), static_cast<std::size_t>(unanswered_on + 2));
    EXPECT_TRUE(conns[unanswered_on].client_close_code) << "the client closed the silent link";
    EXPECT_EQ(FramesOn(discord, unanswered_on + 1, op).size(), 1u) << "tried again";
    EXPECT_EQ(discord.IdentifyCount(), 1);
    EXPECT_EQ(discord.ResumeCount(), c.resumes);
    gw.Close(1000);
    for (const std::string& w : discord.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
  }
}

TEST_F(GatewayConnectionTest, CloseWhileWaitingToIdentifyAfreshEndsWithoutAnotherConnection) {
  Gateway gw(GatewayOn(server_), nullptr);
  ASSERT_TRUE(gw.Open(server_.gateway_url(), kWait).ok());
  // op 9 false: the client closes and waits 1 to 5 s before it identifies on a new connection.
  server_.SendInvalidSession(false);
  ASSERT_TRUE(server_.WaitFor([&] { return !server_.Connections()[0].open; }, kWait));
  gw.Close(1000);
  EXPECT_FALSE(gw.running());
  // Proving an absence: wait past the longest re-identify pause.
  EXPECT_FALSE(server_.WaitForConnections(2, milliseconds(6000)));
}

TEST_F(GatewayConnectionTest, AHugeHeartbeatIntervalIsClampedInsteadOfOverflowingTheTimer) {
  fakediscord::Options o = EmulatorOptions();
  o.heartbeat_interval = milliseconds(60000);  // the emulator's own patience
  // What HELLO announces: 2^62 ms. Unclamped, its conversion to the timer's nanoseconds
  // overflows (to 0 here: the timer fires at once, a tight loop of beats and zombie closes).
  o.hello_heartbeat_interval_ms = 4'611'686'018'427'387'904;
  fakediscord::Server odd(o);
  odd.SeedExample();
  odd.Start();
  GatewayOptions g = GatewayOn(odd);
  Gateway gw(g, nullptr);
  ASSERT_TRUE(gw.Open(odd.gateway_url(), kWait).ok());
  // Proving an absence: an overflowed timer fires at once and beats in a tight loop.
  std::this_thread::sleep_for(milliseconds(1000));
  int beats = 0;
  for (const auto& f : odd.ClientFrames()) beats += f.op == 1;
  EXPECT_LE(beats, 1);
  EXPECT_TRUE(gw.running());
  EXPECT_EQ(odd.Connections().size(), 1u);
  for (const std::string& w : odd.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
}

TEST_F(GatewayConnectionTest, ASaturatedReaderPausesButKeepsTheLinkAndEveryFrame) {
  std::atomic<bool> saturated{false};
  std::atomic<int> asked{0};
  std::mutex mu;
  std::vector<std::string> seen;
  GatewayOptions g = GatewayOn(server_);
  g.saturated = [&] {
    ++asked;
    return saturated.load();
  };
  Gateway gw(g, [&](const std::string& type, const Json& d) {
    if (type != "MESSAGE_CREATE") return;
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(StringField(d, "id"));
  });
  ASSERT_TRUE(gw.Open(server_.gateway_url(), kWait).ok());
  saturated = true;
  const int asked_before = asked.load();
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "", "", {}}));
  }
  // Saturated for four heartbeats (400 ms apart): they go on, and their answers are read, or
  // the client would close the link as a zombie.
  const std::size_t beats_before = FramesOn(0, 1).size();
  ASSERT_TRUE(server_.WaitFor([&] { return FramesOn(0, 1).size() >= beats_before + 4; }, kWait));
  const int asked_while_saturated = asked.load() - asked_before;
  saturated = false;
  ASSERT_TRUE(server_.WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return seen.size() >= sent.size();
      },
      kWait));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, sent) << "every frame, in order";
  }
  // The reader polled the hook while it held back, rather than once per frame.
  EXPECT_GT(asked_while_saturated, 50);
  EXPECT_EQ(server_.Connections().size(), 1u) << "no zombie close, no reconnect";
}

// While a heartbeat waits for its ACK the reader still holds back, until half an interval
// (1 s here) before the next beat is due; then it reads on, so that the ACK is not missed.
class SlowBeatGatewayConnectionTest : public SessionTest {
 protected:
  SlowBeatGatewayConnectionTest() : SessionTest(Options()) {}
  static fakediscord::Options Options() {
    fakediscord::Options o = EmulatorOptions();
    o.heartbeat_interval = milliseconds(2000);
    return o;
  }
};

TEST_F(SlowBeatGatewayConnectionTest, ASaturatedReaderHoldsBackWhileAHeartbeatWaitsForItsAck) {
  std::mutex mu;
  std::vector<std::string> seen;
  GatewayOptions g = GatewayOn(server_);
  std::atomic<bool> saturated{false};
  g.saturated = [&] { return saturated.load(); };
  Gateway gw(g, [&](const std::string& type, const Json& d) {
    if (type != "MESSAGE_CREATE") return;
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(StringField(d, "id"));
  });
  const auto delivered = [&](const std::string& id) {
    return [&, id] {
      std::lock_guard<std::mutex> lock(mu);
      return std::find(seen.begin(), seen.end(), id) != seen.end();
    };
  };
  ASSERT_TRUE(gw.Open(server_.gateway_url(), kWait).ok());
  server_.SetHeartbeatAcks(false);
  saturated = true;
  const std::size_t beats_before = FramesOn(0, 1).size();
  ASSERT_TRUE(server_.WaitFor([&] { return FramesOn(0, 1).size() > beats_before; }, kWait));
  // The reader already waits for a frame: that one it reads, then it asks the hook.
  const std::string first =
      server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "", "", {}});
  ASSERT_TRUE(server_.WaitFor(delivered(first), kWait));
  const std::string held =
      server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "", "", {}});
  EXPECT_FALSE(server_.WaitFor(delivered(held), milliseconds(300)))
      << "read at once while the ACK was due";
  EXPECT_TRUE(server_.WaitFor(delivered(held), kWait)) << "not read in time for the ACK";
  server_.SetHeartbeatAcks(true);
}

}  // namespace
}  // namespace discord
