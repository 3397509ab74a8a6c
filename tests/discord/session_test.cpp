// The session against the Discord emulator: opening, reconnects as the session sees them,
// handlers, resharding and the REST calls of the façade, as seen from both sides (rate limits,
// error bodies and replies: rest_test.cpp; one Gateway connection alone: gateway_test.cpp).

#include "discord/session.hpp"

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

#include "discord/gateway.hpp"
#include "discord/session_fixture.hpp"
#include "support/fakediscord/fakediscord.hpp"

namespace discord {
namespace {

using namespace session_testing;  // NOLINT(build/namespaces)
using fakediscord::Fault;

TEST_F(SessionTest, NewMakesNoNetworkCall) {
  // Creating a session only sets it up; the Gateway lookup and the socket wait for Open.
  auto s = NewSession();
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(server_.Connections().empty());
}

TEST_F(SessionTest, OpenIdentifiesWithTheIntentsAndReturnsOnReady) {
  OpenWithMessageInbox();
  EXPECT_EQ(server_.IdentifyCount(), 1);
  auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v10/gateway/bot");
  EXPECT_EQ(reqs[0].headers["authorization"], server_.auth_header());
  // A prefix check, so the address and version inside the parentheses can change without touching
  // this test.
  EXPECT_EQ(reqs[0].headers["user-agent"].rfind("DiscordBot (", 0), 0u);
  auto conns = server_.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].path, "/gateway");
  EXPECT_EQ(conns[0].query, "v=10&encoding=json");
  // The arguments are the connection index and the Gateway opcode. These tests use 1 for a
  // heartbeat, 2 for IDENTIFY and 6 for RESUME.
  auto identify = FramesOn(0, 2);
  ASSERT_EQ(identify.size(), 1u);
  const auto& d = identify[0].d;
  // Pinned as a number, so a change to the session's intents shows up here and in the raw frame
  // below, and both must be updated together.
  EXPECT_EQ(d.at("intents"), 3243773);
  for (const char* k : {"os", "browser", "device"})
    EXPECT_TRUE(d.at("properties").contains(k)) << k;
  EXPECT_TRUE(server_.Warnings().empty()) << server_.Warnings().front();
  // A bot with one shard identifies byte for byte as an unsharded client: no "shard" field.
  EXPECT_EQ(identify[0].raw,
            R"({"d":{"intents":3243773,"properties":{"browser":"kovra","device":"kovra",)"
            R"("os":"linux"},"token":")" +
                server_.auth_header() + R"("},"op":2})");

  // Heartbeats flow and carry the last sequence number.
  ASSERT_TRUE(server_.WaitFor([&] { return FramesOn(0, 1).size() >= 2; }, kWait));
  // A heartbeat's payload is the bare sequence number, so it is compared directly with the
  // emulator's latest.
  EXPECT_EQ(FramesOn(0, 1).back().d, server_.LastSequence());

  // The server's op 1 is answered at once.
  std::size_t beats = FramesOn(0, 1).size();
  // The answer has 300 ms to arrive, less than the fixture's 400 ms interval, so a client that
  // waited a full interval before beating would be too late.
  server_.SendHeartbeatRequest();
  EXPECT_TRUE(server_.WaitFor([&] { return FramesOn(0, 1).size() > beats; }, milliseconds(300)));
}

TEST_F(SessionTest, RefusedTokenFailsOpenBeforeAnySocket) {
  // The emulator refuses this token at the Gateway lookup, the first request Open makes, so the
  // failure comes before there is a URL to connect to.
  auto s = NewSession("Bot wrong-token");
  auto st = s->Open();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("401"), std::string::npos) << st.error().message();
  // The error may name the status but must not carry the token that was refused.
  EXPECT_EQ(st.error().message().find("wrong-token"), std::string::npos);
  EXPECT_TRUE(server_.Connections().empty());
  EXPECT_EQ(server_.Requests().size(), 1u) << "a refused token is not tried again";

  // Once Discord refused the token, no other authenticated request goes out.
  auto user = s->GetUser(fakediscord::example::kAlice);
  ASSERT_FALSE(user.ok());
  EXPECT_NE(user.error().message().find("401"), std::string::npos) << user.error().message();
  // The count has not moved since Open: the user lookup got its 401 from the remembered refusal
  // and sent nothing.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(SessionTest, FatalCloseCodeFailsOpenWithoutRetrying) {
  // A Gateway that does not know our token: it closes with 4004.
  fakediscord::Options other = EmulatorOptions();
  // The two emulators disagree about the token. server_ accepts it for REST, so Open gets as far
  // as the socket, and strict then refuses it at IDENTIFY.
  other.token = "some-other-token";
  fakediscord::Server strict(other);
  strict.Start();
  // The fault stands in for a normal answer here: a 200 whose body sends the session to the strict
  // emulator's Gateway.
  Fault redirect;
  redirect.status = 200;
  redirect.content_type = "application/json";
  redirect.body = "{\"url\":\"" + strict.gateway_url() + "\",\"shards\":1}";
  server_.QueueFault("GET", "/api/v10/gateway/bot", redirect);

  auto s = NewSession();
  auto st = s->Open();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("4004"), std::string::npos) << st.error().message();
  EXPECT_EQ(st.error().message().find(server_.token()), std::string::npos);
  auto conns = strict.Connections();
  ASSERT_EQ(conns.size(), 1u);
  // The code is read from the server's side, which shows that the emulator ended the connection
  // and the client did not just give up.
  EXPECT_EQ(conns[0].server_close_code, std::optional<int>(4004));
  // No second attempt follows a fatal code.
  EXPECT_FALSE(strict.WaitForConnections(2, milliseconds(1500)));
}

TEST_F(SessionTest, DroppedConnectionResumes) {
  OpenWithMessageInbox();
  // An event after READY moves the sequence number on, so the resume has to carry the newer value.
  server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kBob, "", "", {}});
  // Waiting first makes sure the client has seen the event. Without it, the number read below
  // could be ahead of the one the client resumes with.
  ASSERT_TRUE(messages_.WaitFor(1));
  const std::string sid = server_.SessionId();
  const int seq = server_.LastSequence();
  server_.DropGateway();
  ExpectResumedWith(sid, seq);
}

TEST_F(SessionTest, ReconnectRequestResumes) {
  OpenWithMessageInbox();
  const std::string sid = server_.SessionId();
  const int seq = server_.LastSequence();
  // Here the server asks for the reconnect instead of cutting the link; the same session and
  // sequence number must survive it.
  server_.SendReconnect();
  ExpectResumedWith(sid, seq);
}

TEST_F(SessionTest, MissedHeartbeatAckClosesAndResumes) {
  OpenWithMessageInbox();
  const std::string sid = server_.SessionId();
  const int seq = server_.LastSequence();
  // With acknowledgements off the link stays up but looks dead. The client has to notice the
  // missing answer itself, close, and connect again.
  server_.SetHeartbeatAcks(false);
  ASSERT_TRUE(server_.WaitForConnections(2, kWait));
  // Switched back on so that the second connection is not given up for the same reason while the
  // resume is being checked.
  server_.SetHeartbeatAcks(true);
  auto first = server_.Connections()[0];
  ASSERT_TRUE(first.client_close_code) << "a zombie link is closed by the client";
  ExpectResumedWith(sid, seq);
}

TEST_F(SessionTest, ResumableCloseCodeResumes) {
  OpenWithMessageInbox();
  const std::string sid = server_.SessionId();
  const int seq = server_.LastSequence();
  // 4000 leaves the session alive, so RESUME is right. Compare 4009 further down, after which the
  // client must identify anew.
  server_.CloseGateway(4000, "unknown error");
  ExpectResumedWith(sid, seq);
}

TEST_F(SessionTest, EventsMissedWhileAwayAreReplayedOnResume) {
  OpenWithMessageInbox();
  server_.DropGateway();
  // Logged for replay while the client is away.
  server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kBob, "", "", {}});
  ASSERT_TRUE(server_.WaitForResume(1, kWait));
  // The handler is fed by the replay alone, since the message was created after the link had been
  // cut.
  ASSERT_TRUE(messages_.WaitFor(1));
  EXPECT_EQ(messages_.items()[0].author.id, ex::kBob);
}

TEST_F(SessionTest, InvalidSessionIdentifiesAfresh) {
  OpenWithMessageInbox();
  const std::string old_sid = server_.SessionId();
  // The argument says whether the session may be resumed. False means it is gone, so the client
  // must drop its id and the resume URL and send a second IDENTIFY.
  server_.SendInvalidSession(false);
  ASSERT_TRUE(server_.WaitForIdentify(2, kWait));
  auto conns = server_.Connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_EQ(conns[1].path, "/gateway") << "a new session starts on the discovery URL";
  EXPECT_TRUE(FramesOn(conns[1].index, 6).empty()) << "no RESUME of a dead session";
  EXPECT_NE(server_.SessionId(), old_sid);
  // A message arriving on the new connection shows that the fresh session delivers events and was
  // not merely accepted.
  server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "", "", {}});
  ASSERT_TRUE(messages_.WaitFor(1));
}

TEST_F(SessionTest, ResumableInvalidSessionResumes) {
  OpenWithMessageInbox();
  const std::string sid = server_.SessionId();
  const int seq = server_.LastSequence();
  // The same notice with true keeps the session: the client must resume it and send no new
  // IDENTIFY.
  server_.SendInvalidSession(true);
  ExpectResumedWith(sid, seq);
}

TEST_F(SessionTest, SessionTimeoutCloseCodeIdentifiesAfresh) {
  OpenWithMessageInbox();
  // The server has dropped the session, so the old id is useless even though the client still
  // holds it.
  server_.CloseGateway(4009, "Session timed out");
  ASSERT_TRUE(server_.WaitForIdentify(2, kWait));
  auto conns = server_.Connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_EQ(conns[1].path, "/gateway");
  EXPECT_TRUE(FramesOn(conns[1].index, 6).empty());
  // One heartbeat timer per live connection: over 2 s at a 400 ms interval, at most 5 beats
  // and the jittered first one (timers left over from the first connection would double that).
  // Proving an absence: the extra beats would need the whole span to show.
  auto before = FramesOn(conns[1].index, 1).size();
  std::this_thread::sleep_for(milliseconds(2000));
  // 2000 ms / 400 ms gives 5 beats, the jittered first makes 6, and 7 leaves one to spare. A
  // second timer would bring the count to about 10.
  EXPECT_LE(FramesOn(conns[1].index, 1).size() - before, 7u);
}

TEST_F(SessionTest, GatewayOverTLSToAPlainServerFailsCleanlyAtTheTimeout) {
  GatewayOptions o;
  o.token = server_.auth_header();
  // A short base keeps the pauses between attempts small against the 1500 ms that Open is given.
  o.backoff_base = milliseconds(100);
  Gateway g(o, nullptr);
  // The port speaks plain text, so the TLS handshake cannot finish. The error must say so, and no
  // IDENTIFY, which would carry the token, may go out.
  auto st = g.Open("wss://127.0.0.1:" + std::to_string(server_.port()), milliseconds(1500));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("tls"), std::string::npos) << st.error().message();
  EXPECT_EQ(server_.IdentifyCount(), 0);
}

TEST_F(SessionTest, PlainGatewayIsRefusedUnlessAllowed) {
  // allow_plaintext is left at its default, unlike in GatewayOn, which sets it for tests that need
  // a plain link.
  GatewayOptions o;
  o.token = server_.auth_header();
  Gateway g(o, nullptr);
  auto st = g.Open(server_.gateway_url(), milliseconds(3000));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("unencrypted"), std::string::npos) << st.error().message();
  // The refusal comes from looking at the URL; the emulator must not even see a connection.
  EXPECT_TRUE(server_.Connections().empty());
}

TEST_F(SessionTest, EveryHandlerGetsEveryEventAndAThrowingOneHarmsNothing) {
  Inbox<std::string> a, b;
  Inbox<Message> dms;
  session_ = NewSession();
  // Registered first, so the two handlers after it show that an exception neither stops delivery
  // to the others nor ends the session.
  session_->AddHandler([](Session&, const MessageCreate&) { throw std::runtime_error("boom"); });
  session_->AddHandler([&](Session&, const MessageCreate& m) { a.Put(m.message.id); });
  session_->AddHandler([&](Session&, const MessageCreate& m) { b.Put(m.message.id); });
  ASSERT_TRUE(session_->Open().ok());
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "", "", {}}));
  }
  ASSERT_TRUE(a.WaitFor(5));
  ASSERT_TRUE(b.WaitFor(5));
  auto got = a.items();
  // Handlers run on several workers, so the order of arrival is not fixed. Sorting both lists
  // checks that each id came exactly once without relying on order.
  std::sort(got.begin(), got.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(got, ids);
  // A DM: no guild id, and the author's bot flag absent means false.
  std::string dm = server_.OpenDm(ex::kBob);
  // Added while the session is open, and before the DM is injected, so a late handler must receive
  // events that follow it.
  session_->AddHandler([&](Session&, const MessageCreate& m) { dms.Put(m.message); });
  server_.InjectMessage({"", dm, ex::kBob, "hi", "", {}});
  ASSERT_TRUE(dms.WaitFor(1));
  EXPECT_EQ(dms.items()[0].guild_id, "");
  EXPECT_FALSE(dms.items()[0].author.bot);
  session_.reset();  // before the inboxes its handlers fill
}

TEST_F(SessionTest, CloseSendsTheCodeAndStopsDelivery) {
  OpenWithMessageInbox();
  ASSERT_TRUE(session_->CloseWithCode(1000).ok());
  // The close frame reaches the emulator some time after the call returns, so the code is polled
  // for before it is compared.
  ASSERT_TRUE(server_.WaitFor(
      [&] { return server_.Connections()[0].client_close_code.has_value(); }, kWait));
  EXPECT_EQ(server_.Connections()[0].client_close_code, std::optional<int>(1000));
  server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "", "", {}});
  // Nothing may arrive, so the test waits a bounded time for the handler here and then for a
  // second connection.
  EXPECT_FALSE(messages_.WaitFor(1, milliseconds(500)));
  EXPECT_FALSE(server_.WaitForConnections(2, milliseconds(1000))) << "no reconnect after a close";
}

TEST_F(SessionTest, CommandsAreCreatedWithExactBodiesAndDeleted) {
  auto s = NewSession();
  ApplicationCommand def;
  def.name = "rank";
  def.description = "Get your level card";
  // The fields are type, name, description, required and nested options. The false is written out
  // in the expected body, while the empty options list is left out.
  def.options.push_back({6, "user", "The user to get the rank card of", false, {}});
  auto created = s->CreateGuildCommand(server_.options().application_id, ex::kGuild, def);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_FALSE(created->id.empty());
  EXPECT_EQ(created->name, "rank");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(*reqs[0].json, fakediscord::Json::parse(R"({"name":"rank",
      "description":"Get your level card","options":[{"type":6,"name":"user",
      "description":"The user to get the rank card of","required":false}]})"));
  EXPECT_EQ(server_.Commands(ex::kGuild).size(), 1u);
  ASSERT_TRUE(
      s->DeleteGuildCommand(server_.options().application_id, ex::kGuild, created->id).ok());
  EXPECT_TRUE(server_.Commands(ex::kGuild).empty());
  // Deleting the same id twice: the second attempt must fail with Discord's 10063 instead of
  // passing as done.
  auto gone = s->DeleteGuildCommand(server_.options().application_id, ex::kGuild, created->id);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("10063"), std::string::npos);
}

TEST_F(SessionTest, RoleGrantDMAndEmbed) {
  auto s = NewSession();
  ASSERT_TRUE(s->AddMemberRole(ex::kGuild, ex::kBob, ex::kRoleVeteran).ok());  // Content-Length: 0
  auto grants = server_.RoleGrants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].role_id, ex::kRoleVeteran);
  // The emulator refuses this role where it granted the one above, so a permission error has to
  // come back with its code, 50013.
  auto above = s->AddMemberRole(ex::kGuild, ex::kBob, ex::kRoleAdmin);
  ASSERT_FALSE(above.ok());
  EXPECT_NE(above.error().message().find("50013"), std::string::npos);

  auto dm = s->CreateDM(ex::kBob);
  ASSERT_TRUE(dm.ok()) << dm.error().message();
  Embed e;
  e.title = "Help";
  // Sent as a decimal number: 0xFF * 65536 + 0xA5 * 256 = 16711680 + 42240 = 16753920.
  e.color = 0xFFA500;
  ASSERT_TRUE(s->SendEmbed(dm->id, e).ok());
  auto sent = server_.MessagesIn(dm->id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            fakediscord::Json::parse(R"({"embeds":[{"title":"Help","color":16753920}]})"));
  EXPECT_FALSE(s->SendMessage("../../users/1", "x").ok()) << "ids are checked before use";
}

TEST_F(SessionTest, LookupsUseTheGatewayStateThenRESTAndResolveToIdOnlyRecords) {
  OpenWithMessageInbox();
  // Events are applied in order: once this message is handled, GUILD_CREATE has been cached.
  server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kAlice, "", "", {}});
  ASSERT_TRUE(messages_.WaitFor(1));
  // Clears what opening recorded, so that an empty list further down means the lookups made no
  // request.
  server_.ClearRecords();
  auto c = session_->GetChannel(ex::kGeneral);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->guild_id, ex::kGuild) << "set from the enclosing GUILD_CREATE";
  auto roles = session_->GetGuildRoles(ex::kGuild);
  ASSERT_TRUE(roles.ok());
  EXPECT_FALSE(roles->empty());
  EXPECT_EQ(session_->ResolveRole(ex::kGuild, ex::kRoleVeteran).id, ex::kRoleVeteran);
  EXPECT_FALSE(session_->ResolveRole(ex::kGuild, ex::kRoleVeteran).name.empty());
  EXPECT_TRUE(server_.Requests().empty()) << "served from the Gateway state";

  // A channel created later arrives through CHANNEL_CREATE.
  server_.AddChannel(ex::kGuild, {"900000000000000099", "later", 0, 5, "", {}}, true);
  // The event arrives on its own time. Until then ResolveChannel returns a record without a name,
  // which makes polling on the name work.
  ASSERT_TRUE(server_.WaitFor(
      [&] { return session_->ResolveChannel("900000000000000099").name == "later"; }, kWait));

  // The Resolve calls return no error: an unknown id gives a record with that id and the other
  // fields empty, so callers must look at the name to tell.
  User nobody = session_->ResolveUser("300000000000000999");
  EXPECT_EQ(nobody.id, "300000000000000999");
  EXPECT_EQ(nobody.username, "");
  EXPECT_FALSE(nobody.bot);
  EXPECT_EQ(session_->ResolveUser(ex::kAlice).username, "alice");
  EXPECT_EQ(session_->ResolveChannel("900000000000000998").name, "");
  EXPECT_EQ(session_->ResolveChannel("900000000000000998").id, "900000000000000998");
  // The role exists in the seeded guild, but with no guild id there is nowhere to look it up, so
  // only the id comes back.
  Role r = session_->ResolveRole("", ex::kRoleVeteran);
  EXPECT_EQ(r.id, ex::kRoleVeteran);
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(session_->ResolveRole(ex::kGuild, "900000000000000777").name, "");
  // A user without an avatar of their own gets one of the default images, with the size passed as
  // the query.
  EXPECT_EQ(session_->AvatarURL(nobody, "256"),
            server_.cdn_base() + "/embed/avatars/0.png?size=256");
}

// ---------- The Gateway against a hostile or budget-bound server ----------

TEST_F(SessionTest, NoSessionStartsLeftHoldsTheIdentifyBackUntilTheReset) {
  fakediscord::Options o = EmulatorOptions();
  o.session_start_total = 1000;
  // With no starts left and a reset 1500 ms away, the client has to wait before its first
  // IDENTIFY; sending it early would go over the budget.
  o.session_start_remaining = 0;
  o.session_start_reset_after = milliseconds(1500);
  fakediscord::Server spent(o);
  spent.SeedExample();
  // Taken before the emulator starts, so the measured span covers the whole reset period and the
  // bound below holds for a client that waited it out.
  const auto started = fakediscord::Clock::now();
  spent.Start();
  StderrCapture err;
  SessionOptions so;
  so.api_base = spent.api_base();
  so.cdn_base = spent.cdn_base();
  so.worker_threads = 2;
  // Open has to outlast the 1500 ms hold, and kWait gives it 10 seconds.
  so.open_timeout = kWait;
  auto s = Session::New(spent.auth_header(), so);
  ASSERT_TRUE(s.ok());
  auto st = (*s)->Open();
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto frames = spent.ClientFrames();
  ASSERT_FALSE(frames.empty());
  auto identify = std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.op == 2; });
  ASSERT_NE(identify, frames.end());
  EXPECT_GE(identify->time - started, milliseconds(1500)) << "identified before the reset";
  EXPECT_EQ(spent.IdentifyCount(), 1);
  const std::string log = err.Take();
  EXPECT_EQ(CountLines(log, "no session starts left"), 1u) << log;
  // Only the leading digit is matched, because the time still to wait depends on how much of the
  // 1500 ms has gone by.
  EXPECT_NE(log.find("waiting 1"), std::string::npos) << log;
  // Resets the session inside the Result, closing it before the warnings are read. TearDown looks
  // only at server_, so a test with its own emulator checks that one itself.
  s->reset();
  for (const std::string& w : spent.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
}

// Discord closes every shard with 4011 as soon as it is ready and keeps recommending two: the
// session goes to two, then four (twice the recommendation), then stops with one line instead of
// doubling on through the day's session starts.
TEST_F(SessionTest, A4011AfterEveryReadyReshardsToTwiceTheRecommendationAtMostThenStops) {
  fakediscord::Options o = EmulatorOptions();
  o.recommended_shards = 2;
  fakediscord::Server storm(o);
  storm.SeedExample();
  storm.Start();
  storm.SetShardingRequiredAfterReady(true);
  // Atomic because the callback may run on a session thread while this one polls the count.
  std::atomic<int> fatal{0};
  SessionOptions so;
  so.api_base = storm.api_base();
  so.cdn_base = storm.cdn_base();
  so.worker_threads = 2;
  so.open_timeout = kWait;
  so.identify_window = milliseconds(0);
  so.on_fatal = [&](const std::string&) { ++fatal; };
  StderrCapture err;
  auto s = Session::New(storm.auth_header(), so);
  ASSERT_TRUE(s.ok());
  const Status opened = (*s)->Open();
  // The refusals can win the race with Open, which then returns the error, or come after it
  // succeeded, and then on_fatal reports it. Either one ends the wait.
  ASSERT_TRUE(storm.WaitFor([&] { return !opened.ok() || fatal.load() > 0; }, milliseconds(20000)))
      << "still resharding after " << storm.IdentifyCount() << " identifies";
  s->reset();
  const std::string log = err.Take();
  std::set<int> counts;
  for (const auto& r : storm.IdentifyLog()) counts.insert(r.shard_count);
  // The set folds the shards of a round into one entry, so it shows the sizes tried: the
  // recommended 2, then 4, with no 8.
  EXPECT_EQ(counts, (std::set<int>{2, 4})) << log;
  // Two shards in the first round and four in the second make six, so no shard identifies twice in
  // a round.
  EXPECT_EQ(storm.IdentifyCount(), 6) << log;
  // The failure is reported by one route only: on_fatal stays silent when Open has already
  // returned the error.
  EXPECT_EQ(fatal.load(), opened.ok() ? 1 : 0);
  EXPECT_EQ(CountLines(log, "not resharding further"), 1u) << log;
  // A shard still identifying on the old count when another is refused is the storm's doing.
  for (const std::string& w : storm.Warnings()) {
    if (w.find("after 4011") == std::string::npos) ADD_FAILURE() << "emulator warning: " << w;
  }
}

TEST_F(SessionTest, AnIPv6GatewayHostIsBracketedInTheHostHeader) {
  fakediscord::Options o = EmulatorOptions();
  o.ipv6 = true;
  fakediscord::Server v6(o);
  v6.SeedExample();
  v6.Start();
  // Makes sure the emulator really offers an IPv6 URL; on an IPv4 address the host checks below
  // would prove nothing.
  ASSERT_EQ(v6.gateway_url().rfind("ws://[::1]:", 0), 0u) << v6.gateway_url();
  SessionOptions so;
  so.api_base = v6.api_base();
  so.cdn_base = v6.cdn_base();
  so.worker_threads = 2;
  so.open_timeout = kWait;
  auto s = Session::New(v6.auth_header(), so);
  ASSERT_TRUE(s.ok());
  auto st = (*s)->Open();
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto conns = v6.Connections();
  ASSERT_EQ(conns.size(), 1u);
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(conns[0].host, "[::1]:" + std::to_string(v6.port()));
  // And the resume URL from READY ("ws://[::1]:PORT/gateway-resume") works as well.
  v6.DropGateway();
  ASSERT_TRUE(v6.WaitForResume(1, kWait));
  // The reconnect takes its host from the URL in READY instead of the discovery answer, so the
  // brackets must survive that route too.
  EXPECT_EQ(v6.Connections()[1].host, "[::1]:" + std::to_string(v6.port()));
  s->reset();
  for (const std::string& w : v6.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
}

TEST_F(SessionTest, AFatalCloseAfterReadyCallsOnFatalOnceAndNeverReconnects) {
  // Each code gets a fresh emulator and session, since a fatal close leaves the session finished.
  for (int code : {4004, 4013, 4014}) {
    SCOPED_TRACE(code);
    fakediscord::Server strict(EmulatorOptions());
    strict.SeedExample();
    strict.Start();
    Inbox<std::string> fatal;
    SessionOptions so;
    so.api_base = strict.api_base();
    so.cdn_base = strict.cdn_base();
    so.worker_threads = 2;
    so.open_timeout = kWait;
    so.on_fatal = [&](const std::string& reason) { fatal.Put(reason); };
    auto s = Session::New(strict.auth_header(), so);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Open().ok());
    strict.CloseGateway(code, "closed by the test");
    ASSERT_TRUE(fatal.WaitFor(1));
    // The reason has to give both the close code and the server's own words, so that an operator
    // can tell a bad token from, say, refused intents.
    EXPECT_NE(fatal.items()[0].find(std::to_string(code)), std::string::npos) << fatal.items()[0];
    EXPECT_NE(fatal.items()[0].find("closed by the test"), std::string::npos);
    // Proving an absence: a reconnect would come within a second or so.
    EXPECT_FALSE(strict.WaitForConnections(2, milliseconds(1500)));
    // Read after the 1500 ms wait, so a repeated callback would have had time to show up.
    EXPECT_EQ(fatal.items().size(), 1u);
    s->reset();
    EXPECT_EQ(fatal.items().size(), 1u) << "closing the session calls it no more";
    for (const std::string& w : strict.Warnings()) ADD_FAILURE() << "emulator warning: " << w;
  }
}

TEST_F(SessionTest, ACloseReasonHoldingTheBareTokenIsRedacted) {
  Inbox<std::string> fatal;
  SessionOptions so;
  so.api_base = server_.api_base();
  so.cdn_base = server_.cdn_base();
  so.worker_threads = 2;
  so.open_timeout = kWait;
  so.on_fatal = [&](const std::string& reason) { fatal.Put(reason); };
  auto s = Session::New(server_.auth_header(), so);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Open().ok());
  // Capturing starts after Open, so the log holds the close and what follows it, not the lines of
  // a normal start.
  StderrCapture err;
  // The reason holds the token twice, bare and inside the whole authorization value, since a
  // server could echo either.
  server_.CloseGateway(4004,
                       "token " + server_.token() + " (" + server_.auth_header() + ") was reset");
  ASSERT_TRUE(fatal.WaitFor(1));
  const std::string log = err.Take();
  EXPECT_EQ(fatal.items()[0].find(server_.token()), std::string::npos) << fatal.items()[0];
  // The authorization value is replaced whole. Redacting only the token within it would leave its
  // "Bot" prefix inside the parentheses.
  EXPECT_NE(fatal.items()[0].find("token <redacted> (<redacted>) was reset"), std::string::npos)
      << fatal.items()[0];
  EXPECT_EQ(log.find(server_.token()), std::string::npos) << log;
  EXPECT_EQ(CountLines(log, "4004"), 1u) << "one line: " << log;
  s->reset();
}

TEST_F(SessionTest, ACloseReasonHoldingPartOfTheTokenIsRedactedToo) {
  // A close reason has room for 123 bytes, so a server echoing a real-sized token cuts it short.
  fakediscord::Options o = EmulatorOptions();
  // A made-up value in three dotted parts, long enough that a close reason may hold only a piece
  // of it.
  o.token = "MTEwMDAwMDAwMDAwMDAwMDAwMQ.GhJkLm.abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
  fakediscord::Server server(o);
  server.SeedExample();
  server.Start();
  Inbox<std::string> fatal;
  SessionOptions so;
  so.api_base = server.api_base();
  so.cdn_base = server.cdn_base();
  so.worker_threads = 2;
  so.open_timeout = kWait;
  so.on_fatal = [&](const std::string& reason) { fatal.Put(reason); };
  auto s = Session::New(server.auth_header(), so);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Open().ok());
  StderrCapture err;
  // Only the first 40 characters are echoed, so a search for the complete token would find nothing
  // to hide.
  server.CloseGateway(4004, "token " + o.token.substr(0, 40) + " was reset");
  ASSERT_TRUE(fatal.WaitFor(1));
  const std::string log = err.Take();
  // Slides a 20-character window to offsets 0, 5, 10, 15 and 20, which covers all 40 echoed
  // characters. Any leaked run of 24 or more contains one of these pieces.
  for (std::size_t at = 0; at + 20 <= 40; at += 5) {
    const std::string piece = o.token.substr(at, 20);
    EXPECT_EQ(fatal.items()[0].find(piece), std::string::npos) << fatal.items()[0];
    EXPECT_EQ(log.find(piece), std::string::npos) << log;
  }
  s->reset();
}

TEST_F(SessionTest, AReadyWithoutASessionIdOrAStrayReadyKeepsTheSessionResumable) {
  OpenWithMessageInbox();
  const std::string sid = server_.SessionId();
  // The three strays carry a null payload, an object without a session id, and a foreign id with
  // its own resume URL. None of them may replace what the first READY gave.
  server_.Dispatch("READY", nullptr);
  server_.Dispatch("READY", fakediscord::Json::object());
  server_.Dispatch("READY", {{"session_id", "not-ours"}, {"resume_gateway_url", "ws://x"}});
  // Events are handled in order: once this message is in, the READYs above were seen.
  server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kBob, "", "", {}});
  ASSERT_TRUE(messages_.WaitFor(1));
  // Read after the fence message, so it takes in the strays as well; the resume must pair this
  // newer number with the old session id.
  const int seq = server_.LastSequence();
  server_.DropGateway();
  ExpectResumedWith(sid, seq);
}

TEST_F(SessionTest, UndecodableFramesAreLoggedOnceAMinuteAndIgnored) {
  OpenWithMessageInbox();
  StderrCapture err;
  // Even turns send valid JSON that is no object, 13 times, and odd turns send text that does not
  // parse, 12 times. Both kinds share the one log line allowed.
  for (int i = 0; i < 25; ++i) server_.SendGatewayFrame(i % 2 ? "not json {" : "[1,2,3]");
  server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kBob, "", "", {}});
  // Frames are read in order, so the arrival of this message shows that the 25 before it were
  // passed over.
  ASSERT_TRUE(messages_.WaitFor(1));
  const std::string log = err.Take();
  EXPECT_EQ(CountLines(log, "undecodable gateway frame"), 1u) << log;
  EXPECT_EQ(server_.Connections().size(), 1u) << "a bad frame costs no reconnect";
}

TEST_F(SessionTest, AGuildCreateWithAHundredThousandChannelsIsCached) {
  OpenWithMessageInbox();
  constexpr int kChannels = 100000;
  const std::string guild = "900000000000000777";
  fakediscord::Json channels = fakediscord::Json::array();
  for (int i = 0; i < kChannels; ++i) {
    // Ids travel as decimal strings. The LL sum keeps the number in 64 bits, and the index at its
    // end lets the checks below compute any channel's id.
    channels.push_back({{"id", std::to_string(910000000000000000LL + i)},
                        {"name", "c" + std::to_string(i)},
                        {"type", 0},
                        {"position", i}});
  }
  server_.Dispatch("GUILD_CREATE", {{"id", guild},
                                    {"name", "Huge"},
                                    {"roles", fakediscord::Json::array()},
                                    {"channels", std::move(channels)}});
  server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kBob, "", "", {}});
  ASSERT_TRUE(messages_.WaitFor(1));
  server_.ClearRecords();
  // The first, middle and last channels stand for the rest, so a list cut short at some limit
  // would be noticed.
  for (int i : {0, kChannels / 2, kChannels - 1}) {
    auto c = session_->GetChannel(std::to_string(910000000000000000LL + i));
    ASSERT_TRUE(c.ok()) << i;
    // The channel objects carried no guild id, so it has to be filled in from the enclosing event.
    EXPECT_EQ(c->guild_id, guild);
    EXPECT_EQ(c->name, "c" + std::to_string(i));
  }
  EXPECT_TRUE(server_.Requests().empty()) << "served from the Gateway state";
  // The guild replaced whole by a smaller GUILD_CREATE drops the channels it no longer has.
  fakediscord::Json one = fakediscord::Json::array();
  one.push_back({{"id", "910000000000000000"}, {"name", "c0"}, {"type", 0}});
  // Same guild id with a single channel: the new list must replace the old one, not be merged into
  // it.
  server_.Dispatch("GUILD_CREATE", {{"id", guild}, {"channels", one}});
  server_.InjectMessage({ex::kGuild, ex::kGeneral, ex::kBob, "", "", {}});
  ASSERT_TRUE(messages_.WaitFor(2));
  EXPECT_TRUE(session_->GetChannel("910000000000000000").ok());
  server_.ClearRecords();
  // This is the channel at index 50000, which was found in the cache above. The emulator knows it
  // only from the dispatched event, so the REST lookup fails too.
  EXPECT_FALSE(session_->GetChannel("910000000000050000").ok());
  EXPECT_EQ(server_.Requests().size(), 1u) << "no longer cached: asked over REST";
}

}  // namespace
}  // namespace discord
