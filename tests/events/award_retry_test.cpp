/*
 * Checks how an award is retried through a database outage: which errors are tried again, how long
 * the pauses are, when it gives up and what gets logged. Five tests run AwardWithRetry on a
 * scripted award from FailingThen with the clock of FakeTime, so a minute of waiting passes at
 * once and pauses can be compared exactly. The outage object is shared between awards: the first
 * failure logs its start, and its end is logged once no award is still retrying. The other tests
 * drive that object directly, from real threads, and through the message handler.
 */
#include "events/award_retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/fakes.hpp"
#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"
#include "events/message_flow.hpp"
#include "events/recording_sink.hpp"
#include "support/inbox.hpp"

namespace {

using namespace std::chrono_literals;
using common::Error;
using common::ErrorKind;
using events::AwardResult;
using Clock = std::chrono::steady_clock;

// The kind is what makes this error worth a retry. Errors built from a text alone are not retried,
// as OnlyAnOutageIsRetried shows.
const Error kRefused("connection to server at \"127.0.0.1\", port 5432 failed: Connection refused",
                     ErrorKind::kUnavailable);

// Time that passes only when the retry sleeps; every pause is recorded.
struct FakeTime {
  Clock::time_point now = Clock::time_point() + 1h;
  std::vector<Clock::duration> pauses;
  // 1.0 gives the full pause and 0.0 gives half of it.
  double jitter = 1.0;

  // The three functions hold a pointer to this object, so it must outlive the retry and must not
  // be moved meanwhile.
  events::RetryTiming Timing() {
    return {[this] { return now; },
            [this](Clock::duration d) {
              // The pause is added to the clock as well as recorded; otherwise the time limit
              // would never be reached.
              pauses.push_back(d);
              now += d;
            },
            [this] { return jitter; }};
  }
};

// Collects log lines from any thread. The tests read the vector without the lock, which is fine
// only once no other thread can log any more.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  events::AwardOutage::LogFn Fn() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      // Makes a string of its own, as the view need not stay valid after the call.
      lines.emplace_back(line);
    };
  }
};

// An award that fails with the given errors, in order, and then succeeds.
std::function<AwardResult()> FailingThen(std::vector<Error> errors, int* calls) {
  // The counter belongs to the caller, who checks it afterwards. It is also the index into the
  // errors, so it must start at 0: with two errors, calls 0 and 1 fail and call 2 succeeds.
  return [errors = std::move(errors), calls]() -> AwardResult {
    const int i = (*calls)++;
    if (i < static_cast<int>(errors.size())) return errors[i];
    services::level::Result r;
    r.UpdatedXP = 1;
    return r;
  };
}

TEST(AwardRetry, RetriesAnOutageWithDoublingCappedPausesAndLogsItsStartAndEnd) {
  FakeTime time;
  Lines log;
  events::AwardOutage outage(log.Fn());
  int calls = 0;
  // Nine failures and then a success make ten calls with nine pauses between them.
  AwardResult r = events::AwardWithRetry(FailingThen(std::vector<Error>(9, kRefused), &calls),
                                         outage, events::AwardRetryPolicy{}, time.Timing());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->UpdatedXP, 1);
  EXPECT_EQ(calls, 10);
  // Doubling would turn 1600 ms into 3200 ms; the cap holds it at 2000 ms from there on.
  const std::vector<Clock::duration> want = {50ms,   100ms,  200ms,  400ms, 800ms,
                                             1600ms, 2000ms, 2000ms, 2000ms};
  EXPECT_EQ(time.pauses, want);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Awards are failing, retrying: " + kRefused.message(),
                           "Awards recovered; 0 lost",
                       }));
}

TEST(AwardRetry, JitterShortensEachPauseByUpToHalf) {
  for (double jitter : {0.0, 0.5}) {
    FakeTime time;
    time.jitter = jitter;
    Lines log;
    events::AwardOutage outage(log.Fn());
    int calls = 0;
    ASSERT_TRUE(events::AwardWithRetry(FailingThen({kRefused, kRefused}, &calls), outage,
                                       events::AwardRetryPolicy{}, time.Timing())
                    .ok());
    // Microseconds, because half jitter makes the first pause 37.5 ms, which is not a whole number
    // of milliseconds.
    const auto first = std::chrono::duration_cast<std::chrono::microseconds>(time.pauses[0]);
    const auto second = std::chrono::duration_cast<std::chrono::microseconds>(time.pauses[1]);
    // Half the pause is fixed and the jitter scales the other half: 25,000 µs at 0.0 and 37,500 µs
    // at 0.5.
    EXPECT_EQ(first.count(), static_cast<long>(25000 + 25000 * jitter)) << jitter;
    EXPECT_EQ(second.count(), static_cast<long>(50000 + 50000 * jitter)) << jitter;
  }
}

TEST(AwardRetry, OnlyAnOutageIsRetried) {
  // These carry only a text. The second reads like the cancelled statement of the next test but
  // has no SQL state, so wording alone must not cause a retry.
  const Error cases[] = {
      Error("sql: database is closed"),  // shutting down
      Error("canceling statement due to statement timeout"),
      Error("relation \"levels\" does not exist"),
  };
  for (const Error& e : cases) {
    FakeTime time;
    Lines log;
    events::AwardOutage outage(log.Fn());
    int calls = 0;
    AwardResult r = events::AwardWithRetry(FailingThen({e}, &calls), outage,
                                           events::AwardRetryPolicy{}, time.Timing());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), e.message());
    EXPECT_EQ(calls, 1) << e.message();
    EXPECT_TRUE(time.pauses.empty());
    // An error that is not retried must not open an outage either, or a recovery line would follow
    // later for nothing.
    EXPECT_TRUE(log.lines.empty()) << e.message();
  }
}

// A statement the server cancelled committed nothing: it is retried as an outage is, with the
// same two lines; the server's other refusals are not.
TEST(AwardRetry, AStatementTheServerCancelledIsRetriedLikeAnOutage) {
  const struct {
    Error error;
    bool retried;
  } cases[] = {
      {Error::Sql("canceling statement due to statement timeout", "57014"), true},
      {Error::Sql("relation \"levels\" does not exist", "42P01"), false},
      {Error::Sql("could not serialize access", "40001"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    FakeTime time;
    Lines log;
    events::AwardOutage outage(log.Fn());
    int calls = 0;
    // The same error is given twice, so a retried case takes three calls, while the others stop
    // after the first.
    AwardResult r = events::AwardWithRetry(FailingThen({c.error, c.error}, &calls), outage,
                                           events::AwardRetryPolicy{}, time.Timing());
    EXPECT_EQ(r.ok(), c.retried);
    EXPECT_EQ(calls, c.retried ? 3 : 1);
    const std::vector<std::string> lines = {"Awards are failing, retrying: " + c.error.message(),
                                            "Awards recovered; 0 lost"};
    EXPECT_EQ(log.lines, c.retried ? lines : std::vector<std::string>{});
  }
}

TEST(AwardRetry, GivesUpAfterTheBoundAndCountsTheLossAtRecovery) {
  FakeTime time;
  Lines log;
  events::AwardOutage outage(log.Fn());
  int calls = 0;
  const Clock::time_point start = time.now;
  // Far more errors than a minute of pauses can use up, so only the time limit can end this.
  AwardResult r = events::AwardWithRetry(FailingThen(std::vector<Error>(1000, kRefused), &calls),
                                         outage, events::AwardRetryPolicy{}, time.Timing());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kRefused.message());
  // Exactly the bound, the last pause cut short to meet it; then no further attempt.
  EXPECT_EQ(time.now - start, 60s);
  // The six pauses from 50 to 1600 ms add up to 3150 ms and 28 of 2000 ms bring that to 59,150 ms,
  // which leaves 850 ms for the last: 35 pauses and 36 calls.
  EXPECT_EQ(calls, 1 + static_cast<int>(time.pauses.size()));
  // Only the start has been logged. The loss is counted but not reported until the outage ends.
  EXPECT_EQ(log.lines.size(), 1u);

  // A second award that meets the same outage opens no second one; a shutdown ends it lost.
  int second = 0;
  EXPECT_FALSE(
      events::AwardWithRetry(FailingThen({kRefused, Error("sql: database is closed")}, &second),
                             outage, events::AwardRetryPolicy{}, time.Timing())
          .ok());
  // The refusal is retried; the closed database ends the award at once.
  EXPECT_EQ(second, 2);

  int later = 0;
  // A plain success with nobody retrying closes the outage. The two lost awards are the one that
  // ran out of time and the one the shutdown ended.
  ASSERT_TRUE(events::AwardWithRetry(FailingThen({}, &later), outage, events::AwardRetryPolicy{},
                                     time.Timing())
                  .ok());
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Awards are failing, retrying: " + kRefused.message(),
                           "Awards recovered; 2 lost",
                       }));
}

TEST(AwardRetry, RecoveryWaitsForTheAwardsStillRetrying) {
  Lines log;
  events::AwardOutage outage(log.Fn());
  outage.StartRetry(kRefused);
  outage.StartRetry(kRefused);
  outage.Succeeded();  // a fresh award got through while two still wait
  // One award is still waiting after this, so the recovery line must not appear yet, even though a
  // fresh award has already succeeded.
  outage.EndRetry(true);
  EXPECT_EQ(log.lines.size(), 1u);
  outage.EndRetry(true);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "Awards recovered; 0 lost");
  // With no outage open, a success logs nothing more.
  outage.Succeeded();
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST(AwardRetry, ManyAwardsFailingAtOnceLogOneOutage) {
  Lines log;
  events::AwardOutage outage(log.Fn());
  std::atomic<bool> up{false};
  // This test really sleeps, so the pauses are kept to a few milliseconds.
  events::AwardRetryPolicy fast{1ms, 4ms, 10s};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // One entry per award at its second refusal: by then it has told the outage it is retrying.
  testsupport::Inbox<int> refused;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      int attempts = 0;
      AwardResult r = events::AwardWithRetry(
          [&]() -> AwardResult {
            if (!up) {
              // Equality, not at least: each award reports once, however often it is refused, so
              // 32 entries mean 32 different awards.
              if (++attempts == 2) refused.Put(i);
              return kRefused;
            }
            return services::level::Result{};
          },
          outage, fast, events::RetryTiming::Real());
      if (r.ok()) ++ok;
    });
  }
  // Back up only once every award is retrying.
  EXPECT_TRUE(refused.WaitFor(32));
  up = true;
  // The joins also make it correct to read the log lines without the lock below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 32);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Awards are failing, retrying: " + kRefused.message(),
                           "Awards recovered; 0 lost",
                       }));
}

// The message handler itself: a member read that meets an outage still earns the message.
class FlakyLevelRepo : public fakes::LevelRepo {
 public:
  // How many of the next reads fail. Each failure uses one up, and at zero the reads go to the
  // ordinary fake.
  std::atomic<int> outages{0};
  common::Result<levelrepo::Level> GetLevel(const common::Context& ctx, std::int64_t g,
                                            std::int64_t u) override {
    if (outages > 0) {
      --outages;
      return kRefused;
    }
    return fakes::LevelRepo::GetLevel(ctx, g, u);
  }
};

TEST(AwardRetry, TheMessageHandlerAwardsAMessageThatMetAShortOutage) {
  auto levels = std::make_shared<FlakyLevelRepo>();
  auto settings = std::make_shared<fakes::SettingsRepo>();
  settings->enabled[9001] = true;
  services::Services svc;
  // The draw is fixed at 0, so the gain, and with it the level reached, is the same in every run.
  svc.Level = services::level::NewWithDraw(levels, settings, [](std::int64_t) { return 0; });
  svc.LevelSettings = services::levelsettings::New(settings);
  // Guild 9001, user 42, level 4 with 99 XP: close enough to the next level that a single award
  // reaches level 5.
  levels->Put({9001, 42, 4, 99});
  // The first three reads fail, so the message is awarded only if the handler itself retries.
  levels->outages = 3;

  discord::Message m;
  m.channel_id = "333";
  m.guild_id = "9001";
  m.author.id = "42";
  auto sink = std::make_shared<testevents::RecordingSink>();
  ::testing::internal::CaptureStderr();
  // No log function is passed in here, so the two outage lines are looked for on the standard
  // error stream.
  events::HandleMessageWith(sink, m, svc);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  // One write after three failed reads: the retries must not award the message more than once.
  EXPECT_EQ(levels->upserts(), 1);
  EXPECT_EQ(levels->Row(9001, 42)->Level, 5);
  EXPECT_EQ(sink->calls, std::vector<std::string>{"send 333 GG <@42>, you reached level 5!"});
  EXPECT_NE(stderr_text.find("Awards are failing, retrying: "), std::string::npos) << stderr_text;
  EXPECT_NE(stderr_text.find("Awards recovered; 0 lost\n"), std::string::npos) << stderr_text;
}

}  // namespace
