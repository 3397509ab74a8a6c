// The emulator's Gateway, driven by a raw websocket client: the identify and resume life cycle,
// Discord's close codes, and the test controls.

#include <gtest/gtest.h>

#include "support/fakediscord/fakediscord.hpp"
#include "support_tests/raw_clients.hpp"

namespace {

using fakediscord::Json;
using rawclient::WsClient;
using std::chrono::milliseconds;
namespace ex = fakediscord::example;

// The bad-handshake cases OR bit 18 or MESSAGE_CONTENT into this value and the resume test expects
// guild content to be blanked, so neither bit may be set here.
constexpr std::uint64_t kIntents = 3243773;

Json Identify(const std::string& token, std::uint64_t intents = kIntents) {
  return {{"op", 2},
          {"d",
           {{"token", token},
            {"intents", intents},
            {"properties", {{"os", "linux"}, {"browser", "raw"}, {"device", "raw"}}}}}};
}

// Gives each test its own server, seeded with the example guild. A test may call Start again for
// other options, but must do so before it connects, since that replaces the server and the port.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // Overwrites both intervals whatever the caller put in o. A test that needs its own values for
  // them has to build the Server itself, as the limits test at the end does.
  void Start(fakediscord::Options o) {
    o.heartbeat_interval = milliseconds(5000);  // long enough that no test has to beat
    // With no minimum gap, one test can identify several sessions in a row without being answered
    // by op 9.
    o.identify_interval = milliseconds(0);
    server_ = std::make_unique<fakediscord::Server>(o);
    // Seeding comes before Start, so the guild exists by the time a client can connect and be told
    // about it.
    server_->SeedExample();
    port_ = server_->Start();
  }

  // Reads the HELLO as well, so the next frame the caller sees answers what the caller sent. The
  // checks are EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  std::unique_ptr<WsClient> Connect(const std::string& path = "/gateway/?v=10&encoding=json") {
    auto c = std::make_unique<WsClient>(port_, path);
    EXPECT_TRUE(c->connected());
    auto hello = c->Next();
    EXPECT_TRUE(hello && (*hello)["op"] == 10) << (hello ? hello->dump() : "no HELLO");
    return c;
  }

  // Identifies and reads READY and the GUILD_CREATE; returns READY's d.
  Json IdentifyFully(WsClient& c) {
    c.Send(Identify(server_->auth_header()));
    auto ready = c.NextOp(0, "READY");
    EXPECT_TRUE(ready);
    // Reading this one too leaves the client at s=2, the number the resume tests build on.
    EXPECT_TRUE(c.NextOp(0, "GUILD_CREATE"));
    // Without a READY the result is a null Json; the EXPECT above has then already failed the
    // test.
    return ready ? (*ready)["d"] : Json();
  }

  std::unique_ptr<fakediscord::Server> server_;
  int port_ = 0;
};

TEST_F(GatewayTest, IdentifyGetsHelloReadyAndGuildCreateLikeDiscord) {
  auto info = rawclient::Http(
      port_, {"GET", "/api/v10/gateway/bot", "", {{"Authorization", server_->auth_header()}}});
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.json()["url"], server_->gateway_url());
  EXPECT_EQ(info.json()["session_start_limit"]["max_concurrency"], 1);

  // Connects by hand because Connect would consume the HELLO whose interval is checked here.
  WsClient c(port_, "/gateway/?v=10&encoding=json");
  auto hello = c.Next();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["op"], 10);
  EXPECT_EQ((*hello)["d"]["heartbeat_interval"], 5000);

  // The token is accepted without the "Bot " prefix too.
  c.Send(Identify(server_->token()));
  auto ready = c.Next();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["t"], "READY");
  // Dispatches are numbered from 1 within a session: READY is 1 and the GUILD_CREATE below is 2.
  EXPECT_EQ((*ready)["s"], 1);
  const Json& d = (*ready)["d"];
  EXPECT_EQ(d["v"], 10);
  EXPECT_EQ(d["session_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(d["resume_gateway_url"], server_->resume_url());
  // The resume URL comes without a query string, so the client has to append the version and
  // encoding itself.
  EXPECT_EQ(d["resume_gateway_url"].get<std::string>().find('?'), std::string::npos);
  EXPECT_EQ(d["user"]["id"], server_->options().bot_user.id);
  EXPECT_EQ(d["user"]["bot"], true);
  EXPECT_EQ(d["application"]["id"], server_->options().application_id);
  ASSERT_EQ(d["guilds"].size(), 1u);
  // READY names the guild only as an unavailable stub; its channels and roles arrive in the
  // GUILD_CREATE that follows.
  EXPECT_EQ(d["guilds"][0], Json({{"id", ex::kGuild}, {"unavailable", true}}));

  auto gc = c.Next();
  ASSERT_TRUE(gc);
  EXPECT_EQ((*gc)["t"], "GUILD_CREATE");
  EXPECT_EQ((*gc)["s"], 2);
  const Json& g = (*gc)["d"];
  EXPECT_EQ(g["id"], ex::kGuild);
  ASSERT_FALSE(g["channels"].empty());
  // Channels nested in a guild leave out guild_id because the enclosing object already gives it.
  // Channel events sent on their own do carry it, as TestControlsReachTheClient checks.
  for (const auto& ch : g["channels"]) EXPECT_FALSE(ch.contains("guild_id")) << ch.dump();
  bool everyone = false;
  for (const auto& r : g["roles"]) {
    EXPECT_TRUE(r["permissions"].is_string());
    // Discord gives the @everyone role the same id as its guild.
    if (r["id"] == ex::kGuild) everyone = true;
  }
  EXPECT_TRUE(everyone);

  // A heartbeat's d is the last s the client has seen, here the 2 of GUILD_CREATE.
  c.Send(Json({{"op", 1}, {"d", 2}}));
  auto ack = c.Next();
  ASSERT_TRUE(ack);
  // Compares the whole frame, so an ack with an extra d, s or t key would fail.
  EXPECT_EQ(*ack, Json({{"op", 11}}));

  EXPECT_TRUE(server_->WaitForIdentify(1, milliseconds(1000)));
  EXPECT_EQ(server_->SessionId(), d["session_id"]);
  auto conns = server_->Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].path, "/gateway/");
  EXPECT_EQ(conns[0].query, "v=10&encoding=json");
  auto frames = server_->ClientFrames();
  // The log holds just what the client sent, in order: the IDENTIFY and then the heartbeat.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].op, 2);
  EXPECT_EQ(frames[1].op, 1);
  EXPECT_EQ(frames[1].d, 2);
}

TEST_F(GatewayTest, BadHandshakesCloseWithDiscordsCodes) {
  const std::string tok = server_->auth_header();
  struct Case {
    const char* name;
    // Raw text rather than Json, so that a case can also send something that does not parse.
    std::vector<std::string> frames;
    int code;
  };
  // The frames are built so that one rule decides each case. The oversized payload is valid JSON
  // with op 1, which is allowed before identifying, so its 5000 characters against the limit of
  // 4096 are the only reason for 4002. The resume after identify names an unknown session, yet the
  // answer is 4005 and not op 9, so the check for an identified connection has to come first.
  const std::vector<Case> cases = {
      {"bad token", {Identify("Bot nope").dump()}, 4004},
      {"undefined intent bit", {Identify(tok, kIntents | (1ull << 18)).dump()}, 4013},
      {"privileged intent not enabled",
       {Identify(tok, kIntents | fakediscord::kIntentMessageContent).dump()},
       4014},
      {"payload before identify", {R"({"op":3,"d":{"status":"online"}})"}, 4003},
      {"unknown opcode", {R"({"op":99,"d":null})"}, 4001},
      {"invalid JSON", {"{op:2"}, 4002},
      {"payload over 4096 bytes",
       {Json({{"op", 1}, {"d", nullptr}, {"x", std::string(5000, 'a')}}).dump()},
       4002},
      {"second identify", {Identify(tok).dump(), Identify(tok).dump()}, 4005},
      {"resume after identify",
       {Identify(tok).dump(),
        Json({{"op", 6}, {"d", {{"token", tok}, {"session_id", "x"}, {"seq", 1}}}}).dump()},
       4005},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new connection for each case, since the one before ends closed.
    auto c = Connect();
    for (const auto& f : tc.frames) c->Send(f);
    EXPECT_EQ(c->WaitClosed(), tc.code);
  }
  // Heartbeats are fine before identifying.
  auto c = Connect();
  // d is null because no dispatch has been received yet.
  c->Send(R"({"op":1,"d":null})");
  auto ack = c->Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["op"], 11);
}

TEST_F(GatewayTest, ResumeReplaysMissedDispatchesThenResumed) {
  auto c = Connect();
  Json ready = IdentifyFully(*c);
  const std::string session = ready["session_id"];

  // A bare TCP drop leaves the session resumable; events meanwhile are kept for the replay.
  c->Drop();
  // The server learns of the drop asynchronously. Without this wait the messages below could be
  // injected while it still counts the connection as open, and the test would no longer show a
  // replay.
  ASSERT_TRUE(
      server_->WaitFor([&] { return !server_->Connections()[0].open; }, milliseconds(2000)));
  std::string m1 =
      server_->InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "hello there", "", {}});
  std::string dm = server_->OpenDm(ex::kBob);
  // The empty guild id together with the channel from OpenDm makes this a direct message.
  std::string m2 = server_->InjectMessage({"", dm, ex::kBob, "psst", "", {}});

  auto r = Connect("/gateway-resume/?v=10&encoding=json");
  // seq 2 says that GUILD_CREATE was the last event seen. The replay therefore starts at s=3 with
  // the guild message, goes on with the DM at s=4 and ends with RESUMED at s=5.
  r->Send(Json({{"op", 6},
                {"d", {{"token", server_->auth_header()}, {"session_id", session}, {"seq", 2}}}}));
  auto f3 = r->Next();
  auto f4 = r->Next();
  auto f5 = r->Next();
  // All three must be present before any is dereferenced below.
  ASSERT_TRUE(f3 && f4 && f5);
  EXPECT_EQ((*f3)["s"], 3);
  EXPECT_EQ((*f3)["t"], "MESSAGE_CREATE");
  EXPECT_EQ((*f4)["s"], 4);
  EXPECT_EQ((*f5)["t"], "RESUMED");
  // RESUMED uses up a sequence number of its own, which is why the next live message is 6 and not
  // 5.
  EXPECT_EQ((*f5)["s"], 5);

  // Guild message: guild_id and a member without user; no bot flag for a human; content empty
  // because the client lacks MESSAGE_CONTENT.
  const Json& g = (*f3)["d"];
  EXPECT_EQ(g["id"], m1);
  EXPECT_EQ(g["guild_id"], ex::kGuild);
  EXPECT_TRUE(g["member"].is_object());
  EXPECT_FALSE(g["member"].contains("user"));
  EXPECT_FALSE(g["author"].contains("bot"));
  EXPECT_EQ(g["author"]["id"], ex::kAlice);
  EXPECT_EQ(g["content"], "");
  // DM: no guild_id, no member, content visible.
  const Json& d = (*f4)["d"];
  EXPECT_EQ(d["id"], m2);
  EXPECT_FALSE(d.contains("guild_id"));
  EXPECT_FALSE(d.contains("member"));
  EXPECT_EQ(d["content"], "psst");

  EXPECT_TRUE(server_->WaitForResume(1, milliseconds(1000)));
  // Connections are listed in the order they were opened and closed ones stay in the list, so the
  // resumed one is at index 1.
  EXPECT_EQ(server_->Connections()[1].path, "/gateway-resume/");
  // New events go to the resumed connection with the next s.
  server_->InjectMessage({ex::kGuild, ex::kGeneral, ex::kBob, "x", "", {}});
  auto f6 = r->NextOp(0, "MESSAGE_CREATE");
  ASSERT_TRUE(f6);
  EXPECT_EQ((*f6)["s"], 6);
  // The streamed part is evaluated only when the check fails, so Warnings()[0] is not reached with
  // an empty list.
  EXPECT_TRUE(server_->Warnings().empty()) << server_->Warnings()[0];
}

TEST_F(GatewayTest, SessionsEndedOrUnknownCannotBeResumed) {
  const std::string tok = server_->auth_header();
  // Hands back the client with the answer unread, because a refusal may come as an op 9 frame or
  // as a close code.
  auto resume = [&](const std::string& session, int seq) {
    auto c = Connect("/gateway-resume?v=10&encoding=json");
    c->Send(Json({{"op", 6}, {"d", {{"token", tok}, {"session_id", session}, {"seq", seq}}}}));
    return c;
  };

  // A client close with 1000 ends the session for good.
  auto c = Connect();
  std::string s1 = IdentifyFully(*c)["session_id"];
  c->Close(1000);
  ASSERT_TRUE(c->WaitClosed());
  ASSERT_TRUE(
      server_->WaitFor([&] { return !server_->Connections()[0].open; }, milliseconds(2000)));
  EXPECT_EQ(server_->Connections()[0].client_close_code, 1000);
  auto r1 = resume(s1, 2);
  auto f = r1->Next();
  ASSERT_TRUE(f);
  // d false tells the client that the session is lost and that it has to identify anew.
  EXPECT_EQ(*f, Json::parse(R"({"op":9,"d":false,"s":null,"t":null})"));

  // Unknown session id: op 9 false as well.
  auto r2 = resume("0123456789abcdef0123456789abcdef", 1);
  f = r2->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 9);
  EXPECT_EQ((*f)["d"], false);

  // Another close code keeps the session, but a seq beyond the log is 4007.
  auto c2 = Connect();
  std::string s2 = IdentifyFully(*c2)["session_id"];
  c2->Close(4000);
  ASSERT_TRUE(c2->WaitClosed());
  // This session's log ends at s=2, so 99 claims events that were never sent.
  auto r3 = resume(s2, 99);
  EXPECT_EQ(r3->WaitClosed(), 4007);
  // ... and after 4007 the session is gone.
  auto r4 = resume(s2, 2);
  f = r4->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 9);
}

TEST_F(GatewayTest, ResumeFromBeforeTheKeptReplayLogIsRefused) {
  fakediscord::Options o;
  o.replay_log_limit = 3;
  // Replaces the server that SetUp started; no client has connected to it yet.
  Start(o);
  auto c = Connect();
  std::string session = IdentifyFully(*c)["session_id"];
  c->Drop();
  ASSERT_TRUE(
      server_->WaitFor([&] { return !server_->Connections()[0].open; }, milliseconds(2000)));
  // Together with READY and GUILD_CREATE this makes five dispatches. With a limit of three, s=1
  // and s=2 drop out of the log.
  for (int i = 0; i < 3; ++i)
    server_->InjectMessage({ex::kGuild, ex::kGeneral, ex::kBob, "m", "", {}});
  // s=3..5 are kept; a client that saw s=2 can resume, one that saw only s=1 cannot.
  std::vector<std::unique_ptr<WsClient>> clients;
  auto resume = [&](int seq) {
    // Kept in the vector until the test ends, so the second attempt runs while the first client is
    // still connected.
    clients.push_back(Connect("/gateway-resume?v=10&encoding=json"));
    clients.back()->Send(Json(
        {{"op", 6}, {"d", {{"token", server_->token()}, {"session_id", session}, {"seq", seq}}}}));
    return clients.back()->Next();
  };
  auto f = resume(2);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["s"], 3);
  // This client would need s=2 next, which is no longer kept. The server refuses the resume
  // instead of replaying with a gap.
  f = resume(1);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 9);
  EXPECT_EQ((*f)["d"], false);
}

TEST_F(GatewayTest, TestControlsReachTheClient) {
  auto c = Connect();
  std::string session = IdentifyFully(*c)["session_id"];

  // Asking for a reconnect does not close the connection by itself, so the same client can read
  // the following controls.
  server_->SendReconnect();
  auto f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 7);

  server_->SendHeartbeatRequest();
  f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 1);

  server_->SendInvalidSession(true);
  f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 9);
  // True means the session may still be resumed, unlike the false in the refusals above.
  EXPECT_EQ((*f)["d"], true);

  server_->SetHeartbeatAcks(false);
  c->Send(R"({"op":1,"d":2})");
  // Silence is the expected result: Next comes back empty after 300 ms because the ack is held
  // back.
  EXPECT_FALSE(c->Next(milliseconds(300)));
  server_->SetHeartbeatAcks(true);

  // Role and channel events carry guild_id.
  server_->AddRole(ex::kGuild, {"900000000000000199", "New", 0, 3, 0, false}, true);
  f = c->NextOp(0, "GUILD_ROLE_CREATE");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["guild_id"], ex::kGuild);
  EXPECT_EQ((*f)["d"]["role"]["id"], "900000000000000199");
  server_->DeleteChannel(ex::kGuild, ex::kAnnounce);
  f = c->NextOp(0, "CHANNEL_DELETE");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["d"]["guild_id"], ex::kGuild);

  server_->CloseGateway(4009, "Session timed out");
  EXPECT_EQ(c->WaitClosed(), 4009);
  // 4009 ends the session.
  auto r = Connect("/gateway-resume?v=10&encoding=json");
  // The session has sent more than one dispatch, so seq 1 is not beyond its log and the refusal
  // comes from the session's end.
  r->Send(
      Json({{"op", 6}, {"d", {{"token", server_->token()}, {"session_id", session}, {"seq", 1}}}}));
  f = r->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 9);

  auto c3 = Connect();
  IdentifyFully(*c3);
  server_->DropGateway();
  EXPECT_EQ(c3->WaitClosed(), -1);  // no close frame
}

TEST_F(GatewayTest, WarningsNameCommonClientMistakes) {
  // Looks for a substring in a list fetched anew on each call, so the lambda can also be polled
  // from WaitFor.
  auto has = [&](const std::string& needle) {
    for (const auto& w : server_->Warnings())
      if (w.find(needle) != std::string::npos) return true;
    return false;
  };
  // No query string on the gateway URL; two heartbeat timers on one connection.
  auto c = Connect("/gateway");
  IdentifyFully(*c);
  c->Send(R"({"op":1,"d":2})");
  // Sent right after the first, far inside half of the 5000 ms interval, which is 2500 ms.
  c->Send(R"({"op":1,"d":2})");
  // Reading both acks first makes sure that the server has handled both heartbeats before its
  // warnings are examined.
  ASSERT_TRUE(c->NextOp(11));
  ASSERT_TRUE(c->NextOp(11));
  EXPECT_TRUE(has("without ?v=10&encoding=json"));
  EXPECT_TRUE(has("heartbeats closer than half"));
  // A drop followed by a fresh IDENTIFY instead of a RESUME.
  c->Drop();
  ASSERT_TRUE(
      server_->WaitFor([&] { return !server_->Connections()[0].open; }, milliseconds(2000)));
  auto c2 = Connect();
  // The dropped session was never resumed, so this IDENTIFY abandons it and earns the warning.
  IdentifyFully(*c2);
  EXPECT_TRUE(has("could still be resumed"));
  // Coming back after a fatal close code.
  EXPECT_FALSE(has("fatal close code"));
  server_->CloseGateway(4004);
  ASSERT_EQ(c2->WaitClosed(), 4004);
  auto c3 = Connect();
  // Connecting again is enough for this warning, no IDENTIFY is sent. It is polled for because the
  // server may record it slightly after the client has read its HELLO.
  EXPECT_TRUE(server_->WaitFor([&] { return has("fatal close code 4004"); }, milliseconds(1000)));
}

TEST_F(GatewayTest, InteractionCreateLooksLikeDiscords) {
  auto c = Connect();
  IdentifyFully(*c);
  fakediscord::InteractionShape shape;
  shape.guild_id = ex::kGuild;
  shape.channel_id = ex::kGeneral;
  shape.user_id = ex::kAlice;
  shape.command_name = "settings";
  // A subcommand holding one user option and one integer option. The user's value is an id in a
  // string, which the server has to look up for the resolved block, while the level has to stay a
  // JSON number.
  shape.options = Json::parse(R"([{"name":"set","type":1,"options":[
      {"name":"user","type":6,"value":"300000000000000002"},
      {"name":"level","type":4,"value":12}]}])");
  auto ii = server_->InjectInteraction(shape);
  auto f = c->NextOp(0, "INTERACTION_CREATE");
  ASSERT_TRUE(f);
  const Json& d = (*f)["d"];
  EXPECT_EQ(d["id"], ii.id);
  EXPECT_EQ(d["token"], ii.token);
  EXPECT_EQ(d["type"], 2);
  EXPECT_EQ(d["guild_id"], ex::kGuild);
  EXPECT_EQ(d["member"]["user"]["id"], ex::kAlice);
  // Alice is an administrator: every permission bit, as a decimal string.
  EXPECT_EQ(d["member"]["permissions"], std::to_string(fakediscord::kAllPermissions));
  EXPECT_TRUE(d["app_permissions"].is_string());
  EXPECT_FALSE(d.contains("user"));
  const Json& level = d["data"]["options"][0]["options"][1];
  EXPECT_TRUE(level["value"].is_number_integer());
  EXPECT_EQ(d["data"]["resolved"]["users"][ex::kBob]["username"], "bob");
  // A resolved member leaves out its user because the same id is found under users.
  EXPECT_FALSE(d["data"]["resolved"]["members"][ex::kBob].contains("user"));

  // In a DM: a top-level user, no member, no guild_id.
  shape.guild_id.clear();
  // Both ids are cleared, so the interaction has neither a guild nor a named channel and is sent
  // as coming from a DM.
  shape.channel_id.clear();
  shape.options = Json::array();
  server_->InjectInteraction(shape);
  f = c->NextOp(0, "INTERACTION_CREATE");
  ASSERT_TRUE(f);
  EXPECT_FALSE((*f)["d"].contains("guild_id"));
  EXPECT_FALSE((*f)["d"].contains("member"));
  EXPECT_EQ((*f)["d"]["user"]["id"], ex::kAlice);
}

TEST_F(GatewayTest, LimitsOnIdentifyRateSendRateAndHeartbeats) {
  fakediscord::Options o;
  o.identify_interval = milliseconds(5000);
  o.gateway_send_limit = 5;
  // Built without the fixture's Start, which would set identify_interval back to zero and let the
  // second IDENTIFY through.
  server_ = std::make_unique<fakediscord::Server>(o);
  server_->SeedExample();
  port_ = server_->Start();
  auto c = std::make_unique<WsClient>(port_, "/gateway/?v=10&encoding=json");
  ASSERT_TRUE(c->NextOp(10));
  c->Send(Identify(server_->auth_header()));
  ASSERT_TRUE(c->NextOp(0, "READY"));
  // A second session within the identify interval is refused with op 9.
  WsClient c2(port_, "/gateway/?v=10&encoding=json");
  ASSERT_TRUE(c2.NextOp(10));
  c2.Send(Identify(server_->auth_header()));
  auto f = c2.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], 9);
  // The refused IDENTIFY is not counted.
  EXPECT_EQ(server_->IdentifyCount(), 1);
  // The sixth payload within the window exceeds the send limit of five.
  for (int i = 0; i < 5; ++i) c->Send(R"({"op":1,"d":1})");
  EXPECT_EQ(c->WaitClosed(), 4008);

  // A client that never heartbeats is closed, and its session stays resumable.
  fakediscord::Options fast;
  fast.heartbeat_interval = milliseconds(100);
  // A separate server, left unseeded because its client never identifies. The heartbeat timeout
  // therefore has to run from the connection and not from the session's start.
  fakediscord::Server s3(fast);
  int p3 = s3.Start();
  WsClient c3(p3, "/gateway/?v=10&encoding=json");
  ASSERT_TRUE(c3.NextOp(10));
  EXPECT_EQ(c3.WaitClosed(milliseconds(3000)), fast.heartbeat_timeout_close_code);
}

}  // namespace
