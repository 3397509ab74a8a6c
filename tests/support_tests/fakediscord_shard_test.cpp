// The emulator's shards, driven by raw websocket clients: guild assignment, READY and
// GUILD_CREATE per shard, 4010 and 4011, identify buckets, the session-start budget, and
// dispatches and faults that reach one shard only.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/fakediscord/fakediscord.hpp"
#include "support_tests/raw_clients.hpp"

namespace {

using fakediscord::Json;
using rawclient::WsClient;
using std::chrono::milliseconds;

constexpr std::uint64_t kIntents = 3243773;
constexpr const char* kUser = "300000000000000001";

Json Identify(const std::string& token, std::optional<Json> shard) {
  Json d = {{"token", token},
            {"intents", kIntents},
            {"properties", {{"os", "linux"}, {"browser", "raw"}, {"device", "raw"}}}};
  if (shard) d["shard"] = *shard;
  return {{"op", 2}, {"d", d}};
}

// A guild whose id carries `high` above the 22 low bits: it lives on shard high % count.
std::string GuildId(std::uint64_t high) { return std::to_string((high << 22) | 5); }

std::string ChannelOf(const std::string& guild_id) {
  return std::to_string(std::stoull(guild_id) + 1);
}

class ShardTest : public ::testing::Test {
 protected:
  // `guilds` guilds, guild i with id GuildId(i): with n shards, guild i is on shard i % n.
  void Start(fakediscord::Options o, int guilds) {
    o.heartbeat_interval = milliseconds(5000);  // long enough that no test has to beat
    server_ = std::make_unique<fakediscord::Server>(o);
    server_->AddUser({kUser, "alice", "0", "", "", false, false});
    for (int i = 0; i < guilds; ++i) {
      fakediscord::GuildShape g;
      g.id = GuildId(static_cast<std::uint64_t>(i));
      g.owner_id = kUser;
      g.channels = {{ChannelOf(g.id), "general", 0, 0, "", fakediscord::ChannelAccess::kFull}};
      server_->AddGuild(g);
      server_->AddMember(g.id, {kUser, {}, "", std::nullopt});
    }
    port_ = server_->Start();
  }

  std::unique_ptr<WsClient> Connect(const std::string& path = "/gateway/?v=10&encoding=json") {
    auto c = std::make_unique<WsClient>(port_, path);
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->NextOp(10)) << "no HELLO";
    return c;
  }

  // Identifies as [id, count] and reads READY and its GUILD_CREATEs; returns READY's d and the
  // ids of the guilds created.
  std::pair<Json, std::set<std::string>> IdentifyShard(WsClient& c, int id, int count) {
    c.Send(Identify(server_->auth_header(), Json::array({id, count})));
    auto ready = c.NextOp(0, "READY");
    EXPECT_TRUE(ready) << "shard " << id;
    if (!ready) return {};
    std::set<std::string> created;
    for (std::size_t i = 0; i < (*ready)["d"]["guilds"].size(); ++i) {
      auto gc = c.NextOp(0, "GUILD_CREATE");
      EXPECT_TRUE(gc);
      if (gc) created.insert((*gc)["d"]["id"].get<std::string>());
    }
    return {(*ready)["d"], created};
  }

  rawclient::HttpResult GatewayBot() {
    return rawclient::Http(port_, {"GET",
                                   "/api/v10/gateway/bot",
                                   "",
                                   {{"Authorization", server_->auth_header()},
                                    {"User-Agent", "DiscordBot (raw, 1)"}}});
  }

  std::unique_ptr<fakediscord::Server> server_;
  int port_ = 0;
};

TEST(ShardOf, GuildIdShiftedBy22ModuloTheCount) {
  struct Case {
    const char* guild;
    int count;
    int shard;
  };
  const Case cases[] = {
      {"197038439483310086", 2, 0},  {"197038439483310086", 7, 6},
      {"41771983423143937", 16, 6},  {"1100000000000000001", 3, 1},
      {"1100000000000000001", 1, 0},  // one shard holds every guild
      {"not-a-snowflake", 4, 0},     {"", 4, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fakediscord::Server::ShardOf(c.guild, c.count), c.shard)
        << c.guild << " of " << c.count;
}

TEST_F(ShardTest, EachShardGetsTheReadyAndGuildCreatesOfItsOwnGuilds) {
  fakediscord::Options o;
  o.identify_interval = milliseconds(0);
  o.recommended_shards = 3;
  o.max_concurrency = 3;
  Start(o, 10);
  auto info = GatewayBot();
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.json()["shards"], 3);
  EXPECT_EQ(info.json()["session_start_limit"]["max_concurrency"], 3);

  std::vector<std::unique_ptr<WsClient>> clients;
  std::set<std::string> sessions;
  for (int shard = 0; shard < 3; ++shard) {
    SCOPED_TRACE("shard " + std::to_string(shard));
    clients.push_back(Connect());
    auto [ready, created] = IdentifyShard(*clients.back(), shard, 3);
    EXPECT_EQ(ready["shard"], Json::array({shard, 3}));
    std::set<std::string> expected, stubs;
    for (int i = shard; i < 10; i += 3) expected.insert(GuildId(static_cast<std::uint64_t>(i)));
    for (const auto& g : ready["guilds"]) {
      EXPECT_EQ(g["unavailable"], true);
      stubs.insert(g["id"].get<std::string>());
    }
    EXPECT_EQ(stubs, expected);
    EXPECT_EQ(created, expected);
    sessions.insert(ready["session_id"].get<std::string>());
  }
  EXPECT_EQ(sessions.size(), 3u) << "each shard has a session of its own";

  auto live = server_->ShardSessions();
  ASSERT_EQ(live.size(), 3u);
  auto ids = server_->SessionIds();
  ASSERT_EQ(ids.size(), 3u);
  for (int shard = 0; shard < 3; ++shard) {
    EXPECT_EQ(live[shard].shard_id, shard);
    EXPECT_EQ(live[shard].shard_count, 3);
    EXPECT_TRUE(live[shard].connected);
    EXPECT_EQ(live[shard].seq, 1 + (shard == 0 ? 4 : 3)) << "READY and the GUILD_CREATEs";
    EXPECT_EQ(ids[shard], live[shard].session_id);
    EXPECT_EQ(server_->Connections()[shard].shard_id, shard);
    EXPECT_EQ(server_->Connections()[shard].shard_count, 3);
    EXPECT_TRUE(server_->Connections()[shard].identified.has_value());
  }
  auto log = server_->IdentifyLog();
  ASSERT_EQ(log.size(), 3u);
  for (int shard = 0; shard < 3; ++shard) {
    EXPECT_EQ(log[shard].shard_id, shard);
    EXPECT_EQ(log[shard].shard_count, 3);
  }

  // Without the field: shard [0, 1], every guild, and no "shard" in READY.
  auto solo = Connect();
  solo->Send(Identify(server_->auth_header(), std::nullopt));
  auto ready = solo->NextOp(0, "READY");
  ASSERT_TRUE(ready);
  EXPECT_FALSE((*ready)["d"].contains("shard"));
  EXPECT_EQ((*ready)["d"]["guilds"].size(), 10u);
  EXPECT_EQ(server_->Connections()[3].shard_id, 0);
  EXPECT_EQ(server_->Connections()[3].shard_count, 1);
  EXPECT_TRUE(server_->Warnings().empty()) << server_->Warnings()[0];
}

TEST_F(ShardTest, InvalidShardFieldsCloseWith4010) {
  fakediscord::Options o;
  o.identify_interval = milliseconds(0);
  Start(o, 2);
  const std::pair<const char*, Json> cases[] = {
      {"id equal to the count", Json::array({1, 1})},
      {"id beyond the count", Json::array({3, 2})},
      {"negative id", Json::array({-1, 2})},
      {"count of zero", Json::array({0, 0})},
      {"negative count", Json::array({0, -2})},
      {"one element", Json::array({0})},
      {"three elements", Json::array({0, 1, 2})},
      {"not an array", Json("0,1")},
      {"an object", Json::object({{"id", 0}, {"count", 1}})},
      {"a fractional id", Json::array({0.5, 2})},
      {"a string count", Json::array({0, "2"})},
      {"a count beyond int", Json::array({0, 1ll << 40})},
      {"null", Json()},
  };
  for (const auto& [name, shard] : cases) {
    SCOPED_TRACE(name);
    auto c = Connect();
    c->Send(Identify(server_->auth_header(), shard));
    EXPECT_EQ(c->WaitClosed(), 4010);
  }
  EXPECT_EQ(server_->IdentifyCount(), 0);
}

TEST_F(ShardTest, AShardOverTheGuildThresholdClosesWith4011UntilTheClientReshards) {
  fakediscord::Options o;
  o.identify_interval = milliseconds(0);
  o.max_guilds_per_shard = 3;
  Start(o, 6);
  // Six guilds on one connection are too many.
  auto c = Connect();
  c->Send(Identify(server_->auth_header(), std::nullopt));
  EXPECT_EQ(c->WaitClosed(), 4011);
  EXPECT_EQ(server_->IdentifyCount(), 0);
  server_->SetRecommendedShards(2);
  EXPECT_EQ(GatewayBot().json()["shards"], 2);

  // Three per shard are fine, and coming back with more shards is what 4011 asks for.
  auto s0 = Connect();
  auto s1 = Connect();
  EXPECT_EQ(IdentifyShard(*s0, 0, 2).second.size(), 3u);
  EXPECT_EQ(IdentifyShard(*s1, 1, 2).second.size(), 3u);
  EXPECT_TRUE(server_->Warnings().empty()) << server_->Warnings()[0];

  // A seventh guild on shard 0 puts it over: a new IDENTIFY of that shard is refused.
  fakediscord::GuildShape g;
  g.id = GuildId(6);
  server_->AddGuild(g);
  auto again = Connect();
  again->Send(Identify(server_->auth_header(), Json::array({0, 2})));
  EXPECT_EQ(again->WaitClosed(), 4011);
  // Repeating a refused count is a client mistake.
  auto stubborn = Connect();
  stubborn->Send(Identify(server_->auth_header(), Json::array({0, 2})));
  EXPECT_EQ(stubborn->WaitClosed(), 4011);
  auto warnings = server_->Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("after 4011"), std::string::npos) << warnings[0];
}

TEST_F(ShardTest, IdentifiesOfOneBucketWithinTheWindowGetOp9) {
  fakediscord::Options o;
  o.max_concurrency = 4;
  o.identify_interval = milliseconds(1500);  // a short bucket window instead of 5 s
  Start(o, 8);
  // Shards 0-3 are one in each bucket: all four at once are fine.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int shard = 0; shard < 4; ++shard) {
    clients.push_back(Connect());
    IdentifyShard(*clients.back(), shard, 8);
  }
  // Shard 5 shares bucket 1 with shard 1, inside the window: op 9 false, no session.
  auto early = Connect();
  early->Send(Identify(server_->auth_header(), Json::array({5, 8})));
  auto f = early->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, Json::parse(R"({"op":9,"d":false,"s":null,"t":null})"));
  EXPECT_EQ(server_->IdentifyCount(), 4);

  // Once the window of bucket 1 has passed, the same IDENTIFY is accepted. (The wait is the
  // time under test, not a guess at when something happens.)
  auto log = server_->IdentifyLog();
  ASSERT_EQ(log.size(), 4u);
  std::this_thread::sleep_until(log[1].time + o.identify_interval + milliseconds(20));
  auto later = Connect();
  auto [ready, created] = IdentifyShard(*later, 5, 8);
  EXPECT_EQ(ready["shard"], Json::array({5, 8}));
  log = server_->IdentifyLog();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_GE(log[4].time - log[1].time, o.identify_interval);
}

TEST_F(ShardTest, NoSessionStartsLeftRefusesTheIdentifyAndEndsEverySession) {
  fakediscord::Options o;
  o.identify_interval = milliseconds(0);
  o.session_start_total = 10;
  o.session_start_remaining = 2;
  o.session_start_reset_after = milliseconds(60000);
  Start(o, 3);
  auto limit = GatewayBot().json()["session_start_limit"];
  EXPECT_EQ(limit["total"], 10);
  EXPECT_EQ(limit["remaining"], 2);
  EXPECT_GT(limit["reset_after"].get<long long>(), 50000);
  EXPECT_LE(limit["reset_after"].get<long long>(), 60000);

  auto s0 = Connect();
  auto s1 = Connect();
  IdentifyShard(*s0, 0, 3);
  IdentifyShard(*s1, 1, 3);
  EXPECT_EQ(GatewayBot().json()["session_start_limit"]["remaining"], 0);
  auto s2 = Connect();
  s2->Send(Identify(server_->auth_header(), Json::array({2, 3})));
  EXPECT_EQ(s2->WaitClosed(), 4004);
  EXPECT_EQ(s0->WaitClosed(), 4004);
  EXPECT_EQ(s1->WaitClosed(), 4004);
  EXPECT_TRUE(server_->ShardSessions().empty());
  bool warned = false;
  for (const auto& w : server_->Warnings())
    if (w.find("session start limit exhausted") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);

  // The control knob gives the budget back.
  EXPECT_EQ(server_->Control("remaining 4"), "ok");
  EXPECT_EQ(GatewayBot().json()["session_start_limit"]["remaining"], 4);
}

TEST_F(ShardTest, FaultsOfOneShardLeaveTheOthers) {
  fakediscord::Options o;
  o.identify_interval = milliseconds(0);
  Start(o, 4);
  auto s0 = Connect();
  auto s1 = Connect();
  IdentifyShard(*s0, 0, 2);
  std::string session1 = IdentifyShard(*s1, 1, 2).first["session_id"];
  const std::string session0 = server_->SessionIds()[0];

  // op 7 reaches shard 1 alone: shard 0's next frame is the one sent after it.
  server_->SendReconnect(1);
  auto f = s1->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 7);
  server_->SendInvalidSession(true, 0);
  f = s0->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 9);

  // Holding shard 1 holds its frames only; released, they follow.
  server_->HoldGateway(true, 1);
  server_->InjectMessage({GuildId(1), ChannelOf(GuildId(1)), kUser, "held", "", {}});
  server_->InjectMessage({GuildId(0), ChannelOf(GuildId(0)), kUser, "not held", "", {}});
  f = s0->NextOp(0, "MESSAGE_CREATE");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["guild_id"], GuildId(0));
  // This wait proves an absence: nothing reaches the held shard meanwhile.
  EXPECT_FALSE(s1->Next(milliseconds(200)));
  server_->HoldGateway(false, 1);
  f = s1->NextOp(0, "MESSAGE_CREATE");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["guild_id"], GuildId(1));

  // A drop of shard 1 keeps shard 0's connection and both sessions.
  server_->DropGateway(1);
  EXPECT_EQ(s1->WaitClosed(), -1);
  ASSERT_TRUE(
      server_->WaitFor([&] { return !server_->Connections()[1].open; }, milliseconds(2000)));
  EXPECT_TRUE(server_->Connections()[0].open);
  auto ids = server_->SessionIds();
  EXPECT_EQ(ids, (std::map<int, std::string>{{0, session0}, {1, session1}}));
  // Shard 1's guild events meanwhile wait in its own log; shard 0 keeps getting its own.
  server_->InjectMessage({GuildId(1), ChannelOf(GuildId(1)), kUser, "to shard 1", "", {}});
  server_->InjectMessage({GuildId(0), ChannelOf(GuildId(0)), kUser, "to shard 0", "", {}});
  f = s0->NextOp(0, "MESSAGE_CREATE");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["guild_id"], GuildId(0));

  // Shard 1 resumes its own session and gets the missed message; shard 0 resumed nothing.
  auto r1 = Connect("/gateway-resume?v=10&encoding=json");
  r1->Send(
      Json({{"op", 6},
            {"d", {{"token", server_->auth_header()}, {"session_id", session1}, {"seq", 4}}}}));
  f = r1->NextOp(0, "MESSAGE_CREATE");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["guild_id"], GuildId(1));
  ASSERT_TRUE(r1->NextOp(0, "RESUMED"));
  EXPECT_TRUE(server_->WaitForResume(1, milliseconds(1000)));
  EXPECT_EQ(server_->ResumeCount(1), 1);
  EXPECT_EQ(server_->ResumeCount(0), 0);
  EXPECT_EQ(server_->Connections()[2].shard_id, 1);
  EXPECT_EQ(server_->Connections()[2].shard_count, 2);

  // A close of shard 0 does not reach the resumed shard 1.
  server_->CloseGateway(4009, "Session timed out", 0);
  EXPECT_EQ(s0->WaitClosed(), 4009);
  EXPECT_EQ(server_->SessionIds(), (std::map<int, std::string>{{1, session1}}));
  server_->InjectMessage({GuildId(3), ChannelOf(GuildId(3)), kUser, "still here", "", {}});
  f = r1->NextOp(0, "MESSAGE_CREATE");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["guild_id"], GuildId(3));
}

TEST_F(ShardTest, DispatchesGoToTheShardOfTheirGuildAndDmsToShardZero) {
  fakediscord::Options o;
  o.identify_interval = milliseconds(0);
  Start(o, 2);
  const std::string g0 = GuildId(0), g1 = GuildId(1);
  auto s0 = Connect();
  auto s1 = Connect();
  IdentifyShard(*s0, 0, 2);
  IdentifyShard(*s1, 1, 2);

  // Each event meant for shard 1 is followed by a DM, which goes to shard 0: if the event had
  // gone to shard 0 too, it would arrive there before the DM.
  std::string dm = server_->OpenDm(kUser);
  auto next_dispatch = [](WsClient& c) {
    auto f = c.NextOp(0);
    return f ? (*f)["t"].get<std::string>() + " " + (*f)["d"].value("guild_id", "") : "none";
  };
  auto expect_on_shard_1 = [&](const std::string& what, const std::string& event) {
    SCOPED_TRACE(what);
    EXPECT_EQ(next_dispatch(*s1), event + " " + g1);
    server_->InjectMessage({"", dm, kUser, "psst", "", {}});
    EXPECT_EQ(next_dispatch(*s0), "MESSAGE_CREATE ");
  };
  server_->InjectMessage({g1, ChannelOf(g1), kUser, "hello", "", {}});
  expect_on_shard_1("message", "MESSAGE_CREATE");
  fakediscord::InteractionShape shape;
  shape.guild_id = g1;
  shape.channel_id = ChannelOf(g1);
  shape.user_id = kUser;
  shape.command_name = "rank";
  server_->InjectInteraction(shape);
  expect_on_shard_1("interaction", "INTERACTION_CREATE");
  server_->AddRole(g1, {"900000000000000199", "New", 0, 3, 0, false}, true);
  expect_on_shard_1("role", "GUILD_ROLE_CREATE");
  server_->AddChannel(g1, {"900000000000000198", "new", 0, 1, "", {}}, true);
  expect_on_shard_1("channel", "CHANNEL_CREATE");
  server_->Dispatch("GUILD_MEMBER_ADD", {{"guild_id", g1}, {"user", {{"id", kUser}}}});
  expect_on_shard_1("any dispatch naming guild_id", "GUILD_MEMBER_ADD");
  // GUILD_UPDATE names its guild in id.
  server_->Dispatch("GUILD_UPDATE", {{"id", g1}, {"name", "renamed"}});
  auto f = s1->NextOp(0, "GUILD_UPDATE");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["id"], g1);

  // And the other way round: an interaction in guild 0 goes to shard 0 only.
  shape.guild_id = g0;
  shape.channel_id = ChannelOf(g0);
  server_->InjectInteraction(shape);
  EXPECT_EQ(next_dispatch(*s0), "INTERACTION_CREATE " + g0);
  server_->InjectMessage({g1, ChannelOf(g1), kUser, "after", "", {}});
  EXPECT_EQ(next_dispatch(*s1), "MESSAGE_CREATE " + g1);

  // The control language reports delivery to whichever shard took it.
  auto out = Json::parse(server_->Control("message alice " + ChannelOf(g1) + " hi"));
  EXPECT_EQ(out["delivered"], true);
}

TEST_F(ShardTest, ManyGuildsOverManyShardsEachGuildExactlyOnce) {
  fakediscord::Options o;
  o.identify_interval = milliseconds(0);
  Start(o, 20000);
  constexpr int kShards = 40;
  std::vector<std::unique_ptr<WsClient>> clients;
  std::set<std::string> all;
  for (int shard = 0; shard < kShards; ++shard) {
    clients.push_back(Connect());
    auto [ready, created] = IdentifyShard(*clients.back(), shard, kShards);
    EXPECT_EQ(created.size(), 20000u / kShards) << "shard " << shard;
    all.insert(created.begin(), created.end());
  }
  EXPECT_EQ(all.size(), 20000u);
  EXPECT_EQ(server_->ShardSessions().size(), static_cast<std::size_t>(kShards));
}

}  // namespace
