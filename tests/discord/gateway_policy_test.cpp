// The Gateway's decisions offline: the outcome of a connection for every close code and phase,
// the back-off, the identify budget, the heartbeat clamp and the log limiter, on a fake clock.

#include "discord/gateway_policy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "discord/gateway.hpp"

namespace discord {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Phases in which a close code or a dropped link is tested. A plain error here is reported as
// "connection lost", while one in kStepPhases is reported as "connection failed" with the name of
// the step. Phase::kCheckURL is in neither list, because a bad URL has rules of its own.
const Phase kOpenPhases[] = {Phase::kAwaitHello, Phase::kAuthenticate, Phase::kLive};
const Phase kStepPhases[] = {Phase::kResolve, Phase::kConnect, Phase::kTlsHandshake,
                             Phase::kWebsocketHandshake};

// Builds an end that has a close code and nothing else decided; tests then set `stopping` or
// `decided` on top to see which of them wins.
ConnectionEnd ClosedWith(Phase phase, int code, std::string reason = "") {
  ConnectionEnd e;
  e.phase = phase;
  e.close_code = code;
  e.close_reason = std::move(reason);
  return e;
}

// Pins the table from both sides. The equal size and the loop over the table rule out extra codes,
// and the lookup of each expected code rules out an absent one hidden by a duplicate. The other
// tests rely on these actions being right.
TEST(CloseCodeTable, HoldsEveryDocumentedCodeOnceWithItsAction) {
  struct Case {
    int code;
    CloseAction action;
  };
  const Case cases[] = {
      {1000, CloseAction::kResume}, {1001, CloseAction::kResume},   {4000, CloseAction::kResume},
      {4001, CloseAction::kResume}, {4002, CloseAction::kResume},   {4003, CloseAction::kIdentify},
      {4004, CloseAction::kFatal},  {4005, CloseAction::kIdentify}, {4007, CloseAction::kIdentify},
      {4008, CloseAction::kResume}, {4009, CloseAction::kIdentify}, {4010, CloseAction::kFatal},
      {4011, CloseAction::kFatal},  {4012, CloseAction::kFatal},    {4013, CloseAction::kFatal},
      {4014, CloseAction::kFatal},
  };
  ASSERT_EQ(CloseCodes().size(), std::size(cases));
  std::set<int> seen;
  for (const Case& c : cases) {
    const CloseCode cc = LookupCloseCode(c.code);
    EXPECT_EQ(cc.code, c.code);
    EXPECT_EQ(cc.action, c.action) << c.code;
    EXPECT_FALSE(cc.meaning.empty()) << c.code;
    EXPECT_EQ(ActionForCloseCode(c.code), c.action) << c.code;
    seen.insert(c.code);
  }
  // The reverse direction: a code in the table that has no case above fails here.
  for (const CloseCode& cc : CloseCodes()) EXPECT_TRUE(seen.count(cc.code)) << cc.code;
  // Codes Discord does not document (and our own 4200) resume: a dead session answers op 9.
  for (int code : {1006, 1011, 3000, 4006, 4015, 4200, 4999}) {
    EXPECT_EQ(ActionForCloseCode(code), CloseAction::kResume) << code;
  }
}

// Runs 19 codes, the 16 of the table and 3 outside it, through each open phase. The expected
// action comes from ActionForCloseCode, so this checks only how DecideOutcome turns an action into
// a next step and a reason; the actions themselves are pinned by the table test.
TEST(ConnectionOutcome, EveryCloseCodeInEveryOpenPhase) {
  std::vector<int> codes;
  for (const CloseCode& cc : CloseCodes()) codes.push_back(cc.code);
  // Codes outside the table, which fall back to a resume.
  codes.insert(codes.end(), {1006, 4006, 4200});
  for (Phase phase : kOpenPhases) {
    for (int code : codes) {
      SCOPED_TRACE(testing::Message() << "code " << code << " in " << PhaseName(phase));
      const CloseAction action = ActionForCloseCode(code);
      const Outcome out = DecideOutcome(ClosedWith(phase, code, "why"));
      switch (action) {
        case CloseAction::kFatal:
          EXPECT_EQ(out.next, Next::kFatal);
          // The fatal reason carries both the table's meaning and the peer's own text, "why". The
          // reasons for the other two actions give the code alone.
          EXPECT_EQ(out.reason, "gateway closed with code " + std::to_string(code) + " (" +
                                    std::string(LookupCloseCode(code).meaning) + ": why)");
          break;
        case CloseAction::kIdentify:
          EXPECT_EQ(out.next, Next::kIdentify);
          EXPECT_EQ(out.reason, "closed with code " + std::to_string(code));
          break;
        case CloseAction::kResume:
          EXPECT_EQ(out.next, Next::kResume);
          EXPECT_EQ(out.reason, "closed with code " + std::to_string(code));
          break;
      }

      // Asked to stop: nothing else counts.
      ConnectionEnd stopping = ClosedWith(phase, code);
      // Holds for the fatal codes too: 4004 while stopping ends in kStop, not kFatal.
      stopping.stopping = true;
      EXPECT_EQ(DecideOutcome(stopping).next, Next::kStop);

      // This side's decision (op 7, op 9, a missed ACK) wins, except over a fatal code: no
      // reconnect can help then.
      for (Next decided : {Next::kResume, Next::kIdentify}) {
        // A fresh end for each decision, with the close code kept, so that the two really compete.
        // For code 4009, whose own action is kIdentify, a decision to resume gives kResume and the
        // decision's reason replaces "closed with code 4009".
        ConnectionEnd e = ClosedWith(phase, code);
        e.decided = Decision{decided, "asked to reconnect (op 7)"};
        const Outcome o = DecideOutcome(e);
        if (action == CloseAction::kFatal) {
          EXPECT_EQ(o.next, Next::kFatal);
        } else {
          EXPECT_EQ(o.next, decided);
          EXPECT_EQ(o.reason, "asked to reconnect (op 7)");
        }
      }
    }
  }
}

// With neither a close code nor a decision, the phase picks the wording and the next step is a
// resume.
TEST(ConnectionOutcome, FailedStepsAndLostConnectionsResume) {
  for (Phase phase : kStepPhases) {
    ConnectionEnd e;
    e.phase = phase;
    e.error = "Connection refused";
    // Whether a session was being resumed makes no difference to a failed step, unlike a bad URL,
    // where the same flag changes the outcome.
    for (bool resuming : {false, true}) {
      e.resuming = resuming;
      const Outcome out = DecideOutcome(e);
      EXPECT_EQ(out.next, Next::kResume) << PhaseName(phase);
      EXPECT_EQ(out.reason,
                "connection failed (" + std::string(PhaseName(phase)) + ": Connection refused)");
    }
    // The error is still set, so this shows that a stop also wins over a failed step.
    e.stopping = true;
    EXPECT_EQ(DecideOutcome(e).next, Next::kStop) << PhaseName(phase);
  }
  // These names are part of the reason text, so changing one changes what DecideOutcome reports.
  EXPECT_EQ(PhaseName(Phase::kTlsHandshake), "tls");
  EXPECT_EQ(PhaseName(Phase::kWebsocketHandshake), "websocket handshake");
  for (Phase phase : kOpenPhases) {
    ConnectionEnd e;
    e.phase = phase;
    e.error = "End of file";
    const Outcome out = DecideOutcome(e);
    EXPECT_EQ(out.next, Next::kResume) << PhaseName(phase);
    EXPECT_EQ(out.reason, "connection lost (End of file)");
  }
}

// One end gathers flags step by step, which shows their precedence. Alone, the bad URL is fatal
// and its error becomes the reason unchanged. With `resuming` set it leads to a new identify
// instead, and with `stopping` added on top the result is kStop.
TEST(ConnectionOutcome, ABadURLIsFatalForDiscoveryAndCostsOnlyTheSessionForResume) {
  ConnectionEnd e;
  e.phase = Phase::kCheckURL;
  e.error = "refusing an unencrypted ws:// gateway URL";
  EXPECT_EQ(DecideOutcome(e).next, Next::kFatal);
  EXPECT_EQ(DecideOutcome(e).reason, e.error);
  e.resuming = true;
  EXPECT_EQ(DecideOutcome(e).next, Next::kIdentify);
  e.stopping = true;
  EXPECT_EQ(DecideOutcome(e).next, Next::kStop);
}

// Checks only `at_once`, the flag that separates a prompt reconnect from one that backs off. An op
// 7 decision sets it in either phase tested. Otherwise it takes a live session and an end that
// resumes, and even then 4001, 4002 and 4008 are held back. An end before READY is not prompt, so
// a server that keeps dropping new connections meets the back-off.
TEST(ConnectionOutcome, OpSevenAndTheLossOfALiveSessionReconnectAtOnce) {
  struct Case {
    const char* name;
    Phase phase;
    std::optional<int> close_code;
    std::optional<Decision> decided;
    bool at_once;
  };
  // The third field asks for a prompt reconnect by itself. `zombie` leaves it out and is still
  // prompt, because its case is in the live phase; `unanswered` leaves it out before READY and is
  // not.
  const Decision op7{Next::kResume, "asked to reconnect (op 7)", true};
  const Decision zombie{Next::kResume, "heartbeat not acknowledged"};
  const Decision dead{Next::kIdentify, "session invalidated"};
  const Decision unanswered{Next::kResume, "no RESUMED within 15000 ms"};
  const Case cases[] = {
      {"op 7 on a live session", Phase::kLive, 4200, op7, true},
      {"op 7 before READY", Phase::kAuthenticate, std::nullopt, op7, true},
      {"a live session dropped", Phase::kLive, std::nullopt, std::nullopt, true},
      {"a live session closed 1000", Phase::kLive, 1000, std::nullopt, true},
      {"a live session closed 1001", Phase::kLive, 1001, std::nullopt, true},
      {"a live session closed 4000", Phase::kLive, 4000, std::nullopt, true},
      {"a live session closed with an undocumented code", Phase::kLive, 4200, std::nullopt, true},
      {"a live link gone quiet", Phase::kLive, std::nullopt, zombie, true},
      {"a live session closed 4001", Phase::kLive, 4001, std::nullopt, false},
      {"a live session closed 4002", Phase::kLive, 4002, std::nullopt, false},
      {"a live session closed 4008", Phase::kLive, 4008, std::nullopt, false},
      {"a live session invalidated", Phase::kLive, std::nullopt, dead, false},
      {"a live session closed 4009", Phase::kLive, 4009, std::nullopt, false},
      {"a live session closed 4004", Phase::kLive, 4004, std::nullopt, false},
      {"dropped before READY", Phase::kAuthenticate, std::nullopt, std::nullopt, false},
      {"closed 1000 before READY", Phase::kAuthenticate, 1000, std::nullopt, false},
      {"no answer to RESUME", Phase::kAuthenticate, 4200, unanswered, false},
      {"dropped before HELLO", Phase::kAwaitHello, std::nullopt, std::nullopt, false},
      {"refused connection", Phase::kConnect, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    ConnectionEnd e;
    e.phase = c.phase;
    e.close_code = c.close_code;
    e.decided = c.decided;
    // Set for every case, those with a close code or a decision included, so a leftover error text
    // must not sway the flag.
    e.error = "End of file";
    EXPECT_EQ(DecideOutcome(e).at_once, c.at_once) << c.name;
  }
}

// AtOnce draws a short wait below 500 ms and must not add to the failure count, or ten op 7
// reconnects in a row would push the next real failure to the cap.
TEST(Backoff, AReconnectAtOnceLeavesTheFailuresAsTheyAre) {
  Backoff b(milliseconds(1000), milliseconds(60000));
  b.Next(false, 0.0);
  b.Next(false, 0.0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_LT(b.AtOnce(false, 0.999).count(), 500);
    EXPECT_EQ(b.failures(), 2);
  }
  // Two failures were counted before the loop, so this is the third step: 1000 doubled twice is
  // 4000, and draw 0 takes its lower half, 2000.
  EXPECT_EQ(b.Next(false, 0.0).count(), 2000) << "the third failure in a row";
  EXPECT_LT(b.AtOnce(true, 0.999).count(), 500);
  EXPECT_EQ(b.failures(), 0) << "a healthy connection still resets the count";
}

// The target is the recommendation if that is above the current count, else twice the
// recommendation if that is, else nothing. With 3 shards and 2 recommended, 2 is too few but 4 is
// more, so 4. With 4 and 2, the double is no gain. At 65536 the double is refused, although 16 may
// still go to 32.
TEST(Reshard, GoesToTheRecommendationOrTwiceItAndNeverBeyond) {
  struct Case {
    int current, recommended;
    std::optional<int> want;
  } cases[] = {
      {1, 2, 2},   {1, 1, 2},    {2, 2, 4}, {4, 2, std::nullopt},         {8, 2, std::nullopt},
      {2, 16, 16}, {16, 16, 32}, {3, 2, 4}, {65536, 65536, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReshardTarget(c.current, c.recommended), c.want)
        << c.current << " shards, " << c.recommended << " recommended";
  }
}

// Two separate limits are tested: a reserve of session starts that must remain after the reshard,
// and a number of reshards within an hour.
TEST(Reshard, AFewTimesAnHourAndOnlyWithAReserveOfSessionStartsLeft) {
  const Clock::time_point t0{};
  // The total is fixed at 1000, so a tenth is 100 in each case. Needing 4 with 104 left keeps
  // exactly 100 and passes; 103 would keep 99 and is refused. Needing 200 raises the reserve to
  // 200, and 399 - 200 = 199 falls one short.
  const auto limit = [](int remaining) {
    return std::optional<SessionStartLimit>(
        SessionStartLimit{1000, remaining, milliseconds(60000), 1});
  };
  struct Case {
    const char* name;
    int needed;
    std::optional<SessionStartLimit> limit;
    bool allowed;
  } budget[] = {
      {"plenty left", 4, limit(1000), true},
      {"the reserve of a tenth kept exactly", 4, limit(104), true},
      {"it would eat into the reserve", 4, limit(103), false},
      {"none left", 1, limit(0), false},
      {"a reserve of one per shard beyond a tenth", 200, limit(399), false},
      {"the limit unknown", 64, std::nullopt, true},
  };
  for (const Case& c : budget) {
    // A new governor for each case, so that the hourly limit plays no part in the result.
    ReshardGovernor g(3);
    EXPECT_EQ(g.Refusal(c.needed, c.limit, t0).empty(), c.allowed) << c.name;
  }
  // Refusal only asks and Count records, so a caller must call Count once it goes ahead. Three are
  // counted at minutes 0, 1 and 2. Minutes 30 and 59 are refused, and at minute 60 the first is
  // exactly an hour old and no longer counts, which leaves two.
  ReshardGovernor g(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g.Refusal(2, limit(1000), t0 + std::chrono::minutes(i)), "");
    g.Count(t0 + std::chrono::minutes(i));
  }
  EXPECT_NE(g.Refusal(2, limit(1000), t0 + std::chrono::minutes(30)), "");
  EXPECT_NE(g.Refusal(2, limit(1000), t0 + std::chrono::minutes(59)), "");
  EXPECT_EQ(g.Refusal(2, limit(1000), t0 + std::chrono::minutes(60)), "") << "an hour after";
}

// A missing, zero or negative interval gives the default of 41250 ms, while a positive one is
// clamped to 100 to 3600000 ms. The huge inputs guard the order of steps: 9300000000000 ms is
// 9.3e18 ns, beyond the 9.22e18 a signed 64-bit count holds, so the clamp must come before any
// conversion to nanoseconds.
TEST(HeartbeatInterval, IsClampedToASaneRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> hello;
    std::int64_t want_ms;
  };
  const Case cases[] = {
      {std::nullopt, 41250},
      {0, 41250},
      {-1, 41250},
      {1, 100},
      {99, 100},
      {400, 400},
      {41250, 41250},
      {3600000, 3600000},
      {3600001, 3600000},
      {9300000000000, 3600000},
      {kMax, 3600000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampHeartbeatInterval(c.hello).count(), c.want_ms)
        << (c.hello ? std::to_string(*c.hello) : "missing");
  }
}

// The full delay is 1000 ms doubled for each failure so far and capped at 60000, and the draw
// picks a point in its upper half. After six failures the full delay would be 64000, so the cap
// applies and the lower edge is 30000.
TEST(Backoff, GrowsOnEachUnhealthyConnectionAndResetsOnlyAfterAHealthyOne) {
  Backoff b(milliseconds(1000), milliseconds(60000));
  // draw 0 gives the lower edge, draw just under 1 the upper edge.
  const std::int64_t lows[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::int64_t low : lows) {
    // Next advances the count, so the upper edge is drawn from a copy taken at the same step;
    // drawing twice from `b` would skip a step.
    Backoff hi = b;
    EXPECT_EQ(b.Next(false, 0.0).count(), low);
    EXPECT_LE(hi.Next(false, 0.999999).count(), 2 * low);
  }
  EXPECT_EQ(b.failures(), 8);
  // The argument says that the connection just ended had been healthy: the wait is short and the
  // count returns to 0 instead of going to 9.
  const milliseconds after_healthy = b.Next(true, 0.999);
  EXPECT_LT(after_healthy.count(), 500);
  EXPECT_EQ(b.failures(), 0);
  EXPECT_EQ(b.Next(false, 0.0).count(), 500) << "the count starts again";
  // A run of failures far beyond the cap stays at the cap.
  for (int i = 0; i < 1000; ++i) b.Next(false, 0.5);
  // After 1000 failures an uncapped doubling would have overflowed long ago; the result must still
  // be half of the 60000 cap.
  EXPECT_EQ(b.Next(false, 0.0).count(), 30000);
}

// Without figures the budget holds nobody back, and spending from it changes nothing.
TEST(IdentifyBudget, WaitsForTheResetOnlyWhenNoStartIsLeft) {
  const Clock::time_point t0{};
  IdentifyBudget unknown;
  EXPECT_EQ(unknown.remaining(), std::nullopt);
  EXPECT_EQ(unknown.WaitBefore(t0).count(), 0);
  unknown.Spend(t0);
  EXPECT_EQ(unknown.WaitBefore(t0).count(), 0);

  // Two starts are left and the reset is 60000 ms after t0. The reset is kept as a point in time,
  // so at 10 ms the wait is 59990 and at 59999 ms it is 1.
  IdentifyBudget b(SessionStartLimit{1000, 2, milliseconds(60000), 1}, t0);
  EXPECT_EQ(b.remaining(), 2);
  EXPECT_EQ(b.WaitBefore(t0).count(), 0);
  b.Spend(t0);
  b.Spend(t0 + milliseconds(10));
  EXPECT_EQ(b.remaining(), 0);
  EXPECT_EQ(b.WaitBefore(t0 + milliseconds(10)).count(), 59990);
  EXPECT_EQ(b.WaitBefore(t0 + milliseconds(59999)).count(), 1);
  // At the reset the day's whole total is back, and the next reset is a day later.
  EXPECT_EQ(b.WaitBefore(t0 + milliseconds(60000)).count(), 0);
  // Read after WaitBefore on purpose: the refill from 0 to 1000 is seen once a call has passed a
  // time at or after the reset.
  EXPECT_EQ(b.remaining(), 1000);
  // Uses up the refilled total at the very moment of the reset, so the wait that follows is the
  // full length of the new period.
  for (int i = 0; i < 1000; ++i) b.Spend(t0 + milliseconds(60000));
  EXPECT_EQ(b.WaitBefore(t0 + milliseconds(60000)), std::chrono::hours(24));
}

// Figures from outside are bounded before use. A reset 2^60 ms away is cut to 24 hours, and left
// as it is it would overflow a nanosecond clock. One of -5 ms counts as already passed, so the
// first ask refills 0 to 1000. A remaining count of 50 out of 10 becomes 10.
TEST(IdentifyBudget, DistrustsFiguresOutsideTheDay) {
  const Clock::time_point t0{};
  IdentifyBudget far(SessionStartLimit{1000, 0, milliseconds(std::int64_t{1} << 60), 1}, t0);
  EXPECT_EQ(far.WaitBefore(t0), std::chrono::hours(24));
  IdentifyBudget past(SessionStartLimit{1000, 0, milliseconds(-5), 1}, t0);
  EXPECT_EQ(past.WaitBefore(t0).count(), 0);
  EXPECT_EQ(past.remaining(), 1000);
  IdentifyBudget more_than_total(SessionStartLimit{10, 50, milliseconds(1000), 1}, t0);
  EXPECT_EQ(more_than_total.remaining(), 10);
}

// Admit returns nothing when a line is to be dropped, else the number of lines dropped since the
// last one let through, so 0 still means "log it". Seconds 1 to 41 drop 41 lines, reported at
// exactly 60000 ms. That line opens a new window, in which the one at 60001 is dropped and
// reported as 1 at 200000.
TEST(LogLimiter, LetsOneLineAMinuteThroughAndCountsTheRest) {
  const Clock::time_point t0{};
  LogLimiter l(milliseconds(60000));
  EXPECT_EQ(l.Admit(t0), std::optional<std::int64_t>(0));
  for (int i = 1; i <= 41; ++i) EXPECT_EQ(l.Admit(t0 + milliseconds(i * 1000)), std::nullopt);
  EXPECT_EQ(l.Admit(t0 + milliseconds(60000)), std::optional<std::int64_t>(41));
  EXPECT_EQ(l.Admit(t0 + milliseconds(60001)), std::nullopt);
  EXPECT_EQ(l.Admit(t0 + milliseconds(200000)), std::optional<std::int64_t>(1));
}

// The port is left out when it is the scheme's default, as with :80 on ws, and kept otherwise. The
// brackets stay even without a port, since the colons of an IPv6 address could not be told from a
// port separator.
TEST(GatewayHostHeader, BracketsIPv6AndOmitsTheDefaultPort) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"wss://gateway.discord.gg", "gateway.discord.gg"},
      {"wss://gateway.discord.gg:8443/", "gateway.discord.gg:8443"},
      {"ws://127.0.0.1:4000/gateway", "127.0.0.1:4000"},
      {"ws://[::1]:4000/gateway", "[::1]:4000"},
      {"wss://[2001:db8::7]/", "[2001:db8::7]"},
      {"ws://[::1]:80/", "[::1]"},
  };
  for (const Case& c : cases) {
    auto u = ParseGatewayURL(c.url);
    // An ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(HostHeader(*u), c.host) << c.url;
  }
}

// total, remaining and reset_after are required, and max_concurrency falls back to 1.
TEST(SessionStartLimitParse, ReadsDiscordsFiguresAndRefusesIncompleteOnes) {
  auto l = ParseSessionStartLimit(Json::parse(R"({"url":"wss://g","shards":1,
      "session_start_limit":{"total":1000,"remaining":997,"reset_after":51234567,
      "max_concurrency":16}})"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->total, 1000);
  EXPECT_EQ(l->remaining, 997);
  EXPECT_EQ(l->reset_after.count(), 51234567);
  EXPECT_EQ(l->max_concurrency, 16);
  // Each input fails at a different point: no object, a null one, a string where a number belongs,
  // an absent field, and a top level that is an array. The answer is an empty result, not an
  // exception.
  for (const char* bad : {R"({"url":"wss://g"})", R"({"session_start_limit":null})",
                          R"({"session_start_limit":{"total":1000,"remaining":"x",
                              "reset_after":1}})",
                          R"({"session_start_limit":{"total":1000,"reset_after":1}})", "[]"}) {
    EXPECT_FALSE(ParseSessionStartLimit(Json::parse(bad))) << bad;
  }
  auto no_concurrency = ParseSessionStartLimit(
      Json::parse(R"({"session_start_limit":{"total":5,"remaining":5,"reset_after":-3}})"));
  // A negative reset is raised to 0 and does not make the whole answer unusable.
  ASSERT_TRUE(no_concurrency);
  EXPECT_EQ(no_concurrency->max_concurrency, 1);
  EXPECT_EQ(no_concurrency->reset_after.count(), 0);
}

TEST(ShardOf, FollowsDiscordsFormula) {
  // (guild_id >> 22) % count: the guild's creation time decides, not its low bits.
  const std::uint64_t g = 81384788765712384ULL;  // >> 22 == 19403614720
  // A count of 0 must be caught before the modulo, since dividing by zero is undefined.
  EXPECT_EQ(ShardOf(g, 1), 0);
  EXPECT_EQ(ShardOf(g, 0), 0);
  EXPECT_EQ(ShardOf(g, 16), static_cast<int>((g >> 22) % 16));
  // Adding 1 << 22 raises the shifted id by one, so the guild moves to the next shard, and the
  // outer modulo wraps 15 back to 0.
  EXPECT_EQ(ShardOf(g + (1ULL << 22), 16), (ShardOf(g, 16) + 1) % 16);
  EXPECT_EQ(ShardOf(g + 12345, 16), ShardOf(g, 16)) << "the low 22 bits must not matter";
  // The largest id needs an unsigned shift: it gives 2^42 - 1, which 7 divides, so shard 0. A
  // signed id would be -1, stay -1 when shifted and give a negative shard.
  EXPECT_EQ(ShardOf(std::numeric_limits<std::uint64_t>::max(), 7),
            static_cast<int>((std::numeric_limits<std::uint64_t>::max() >> 22) % 7));
}

// Each shard asks whenever its last answer said to; returns when each was let through, in ms
// from the start. `arrive` is when each shard first asks.
std::vector<std::int64_t> RunQueue(IdentifyQueue& q, const std::vector<std::int64_t>& arrive) {
  // Only a base to add offsets to. Nothing sleeps, so the minutes of pacing run through at once.
  const auto t0 = Clock::now();
  const int n = static_cast<int>(arrive.size());
  // `next` holds the time of each shard's next ask, and -1 in `granted` marks a shard not yet let
  // through.
  std::vector<std::int64_t> next = arrive, granted(n, -1);
  // The bound ends the run if the queue keeps putting a shard off; that shard then stays at -1 and
  // the caller's checks fail.
  for (int steps = 0; steps < 100000; ++steps) {
    int who = -1;
    for (int i = 0; i < n; ++i) {
      // Picks the earliest ask, so time does not run backwards for the queue. The strict
      // comparison gives a tie to the lowest shard.
      if (granted[i] < 0 && (who < 0 || next[i] < next[who])) who = i;
    }
    if (who < 0) break;
    const auto wait = q.Ask(who, t0 + milliseconds(next[who]));
    if (wait.count() == 0) {
      granted[who] = next[who];
    } else {
      // The wait is relative to the ask just made: asked at 0 and told 5000, the shard asks again
      // at 5000.
      next[who] += wait.count();
    }
  }
  return granted;
}

// Shards 0, 4, 8 and 12 share a bucket, as do 1, 5, 9 and 13, and so on. Each bucket lets one
// through per window, so 16 shards in 4 buckets need four waves.
TEST(IdentifyQueue, SixteenShardsOfFourBucketsGoInFourWavesInShardOrder) {
  IdentifyQueue q(4, milliseconds(5000));
  for (int i = 0; i < 16; ++i) q.Enqueue(i);  // the owner starts them in order
  // Connections come up in any order; shard 13 is first to ask, shard 0 last.
  std::vector<std::int64_t> arrive(16);
  // Shard 0 first asks at 48 ms and shard 15 at 3 ms, the reverse of the places taken above. Order
  // of arrival would let the high shards through first.
  for (int i = 0; i < 16; ++i) arrive[i] = (16 - i) * 3;
  auto granted = RunQueue(q, arrive);
  for (int i = 0; i < 16; ++i) {
    const std::int64_t wave = i / 4;
    // Each wave is let through once its bucket's head arrived, a window after the last one.
    EXPECT_GE(granted[i], wave * 5000) << "shard " << i;
    // The 100 ms leave room for the late first arrivals, at most 48 ms, but not for a delay that
    // grows with each wave: shard 12 must go between 15000 and 15100.
    EXPECT_LT(granted[i], wave * 5000 + 100) << "shard " << i;
  }
  // No bucket ever lets two through closer than the window.
  for (int i = 4; i < 16; ++i) EXPECT_GE(granted[i] - granted[i - 4], 5000) << "shard " << i;
}

// No shard is enqueued beforehand here, so asking must itself take a place in the queue. An idle
// minute then leaves no wait behind for shard 7.
TEST(IdentifyQueue, OneBucketIsOneAtATimeAndAGapAfterAnIdleSpellIsNotOwed) {
  IdentifyQueue q(1, milliseconds(5000));
  auto granted = RunQueue(q, {0, 0, 0});
  EXPECT_EQ(granted, (std::vector<std::int64_t>{0, 5000, 10000}));
  // Long after the last one, the next goes at once.
  EXPECT_EQ(q.Ask(7, Clock::now() + milliseconds(60000)).count(), 0);
}

// Shows that a wait can come from order alone: no identify has gone out yet, but shard 1 is held
// while shard 0 is ahead of it. Cancel has to be called when a connection fails before its turn,
// or those behind it go on waiting.
TEST(IdentifyQueue, AShardThatGivesUpItsPlaceHoldsNobodyUp) {
  IdentifyQueue q(1, milliseconds(5000));
  const auto t0 = Clock::now();
  q.Enqueue(0);
  q.Enqueue(1);
  // Shard 1 may not pass shard 0, whose connection is still coming up...
  EXPECT_GT(q.Ask(1, t0).count(), 0);
  // ...until shard 0's connection fails before it could identify.
  q.Cancel(0);
  EXPECT_EQ(q.Ask(1, t0).count(), 0);
  // Shard 0 takes a new place at the back, a window later.
  EXPECT_EQ(q.Ask(0, t0 + milliseconds(4999)).count(), 1);
  // The window is measured from shard 1's turn at t0, and its end is inclusive: 4999 ms still owes
  // 1, and 5000 owes nothing.
  EXPECT_EQ(q.Ask(0, t0 + milliseconds(5000)).count(), 0);
}

// With a window of 0, five shards of one bucket pass at the same instant. They ask in the order
// they were enqueued, so none has another ahead of it.
TEST(IdentifyQueue, NoWindowPacesNothing) {
  IdentifyQueue q(1, milliseconds(0));
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) q.Enqueue(i);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.Ask(i, t0).count(), 0) << i;
}

}  // namespace
}  // namespace discord
