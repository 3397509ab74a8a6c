/*
 * Checks what a message sets off: the author earns XP, and a level-up is announced from the stored
 * template and then followed by the level's reward role. The fixture joins the level and settings
 * services to in-memory repositories and a sink that records its calls, so a test prepares a row,
 * handles a message and compares the row and the calls. Handle uses the form that returns when the
 * award is finished, while HandleOnLane gives the handler a lane whose posted tasks run when the
 * test says so. Small repositories that fail once or answer late show on which thread each step
 * runs.
 */
#include "events/message_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/fakes.hpp"
#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"
#include "events/recording_sink.hpp"

namespace {

// Placeholders match exactly, braces and lower case included, and other text passes through. In
// "{{user}}" the inner six characters become "<@1>" and the outer braces stay, giving "{<@1>}".
TEST(ExpandLevelUpTemplate, ReplacesEveryUserThenEveryLevel) {
  struct Case {
    const char* tmpl;
    const char* user;
    std::int64_t level;
    const char* want;
  } cases[] = {
      {"GG {user}, you reached level {level}!", "42", 5, "GG <@42>, you reached level 5!"},
      {"{user} and {user} at {level}", "42", 3, "<@42> and <@42> at 3"},
      {"no placeholders", "42", 3, "no placeholders"},
      {"{level}", "42", 12, "12"},
      {"", "42", 1, ""},
      {"{level}{level}{user}{user}", "7", 9, "99<@7><@7>"},
      {"{{user}}", "1", 2, "{<@1>}"},
      {"{use{user}r}", "1", 2, "{use<@1>r}"},
      {"{User} {LEVEL} {user", "1", 2, "{User} {LEVEL} {user"},
      {"{level}", "1", -4, "-4"},
      {"{level}", "1", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      // The level pass runs over the result of the user pass, never the other way round.
      {"{user}", "{level}", 3, "<@3>"},
      // The level's text is never scanned for {user}.
      {"{level}{user}", "9", 0, "0<@9>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(events::ExpandLevelUpTemplate(c.tmpl, c.user, c.level), c.want)
        << "template " << c.tmpl;
  }
}

// The log's time stamp "YYYY/MM/DD HH:MM:SS " (checked by hand: std::regex trips a false warning
// of g++ 12 in the sanitizer builds).
constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";
// In the pattern a 'd' stands for a digit and any other character for itself. Just the first 20
// characters are looked at, so text may follow; the size check keeps the indexing within a shorter
// line.
bool IsStamped(std::string_view line) {
  if (line.size() < kStamp.size()) return false;
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStamp[i] == 'd' ? !digit : line[i] != kStamp[i]) return false;
  }
  return true;
}

constexpr std::int64_t kGuild = 9001;
constexpr std::int64_t kUser = 42;

class MessageFlowTest : public ::testing::Test {
 protected:
  // The services share these repositories with the test, so a row or setting changed between two
  // messages is seen by the second.
  void SetUp() override {
    levels_ = std::make_shared<fakes::LevelRepo>();
    settings_ = std::make_shared<fakes::SettingsRepo>();
    settings_->enabled[kGuild] = true;
    // Every draw gives 0: every message earns, and it earns 1 XP.
    svc_.Level = services::level::NewWithDraw(levels_, settings_,
                                              [](std::int64_t) { return std::int64_t{0}; });
    svc_.LevelSettings = services::levelsettings::New(settings_);
  }

  // The defaults are kUser and kGuild as text, the form in which ids arrive in a message. An empty
  // guild makes it a direct message.
  discord::Message Msg(std::string author = "42", std::string guild = "9001") {
    discord::Message m;
    m.id = "1";
    m.channel_id = "333";
    m.guild_id = std::move(guild);
    m.author.id = std::move(author);
    m.content = "hello";
    return m;
  }

  // Returns once the award and its announcement step have run, so a test can check rows and calls
  // right after it.
  void Handle(const discord::Message& m) { events::HandleMessageWith(sink_ptr_, m, svc_); }

  std::shared_ptr<fakes::LevelRepo> levels_;
  std::shared_ptr<fakes::SettingsRepo> settings_;
  services::Services svc_;
  std::shared_ptr<testevents::RecordingSink> sink_ptr_ =
      std::make_shared<testevents::RecordingSink>();
  // Bound to the object sink_ptr_ holds, so it must be declared after it: members are initialised
  // in order of declaration.
  testevents::RecordingSink& sink_ = *sink_ptr_;
};

TEST_F(MessageFlowTest, BotsAndDirectMessagesChangeNothing) {
  // At 99 XP a single point would bring a level-up, so a message wrongly counted would also show
  // in the sink.
  levels_->Put({kGuild, kUser, 4, 99});
  discord::Message bot = Msg();
  bot.author.bot = true;
  Handle(bot);
  Handle(Msg("42", ""));
  // Not even the guild's leveling switch is read: both messages are dropped before any repository
  // work.
  EXPECT_EQ(settings_->switch_reads, 0);
  EXPECT_EQ(levels_->upserts(), 0);
  EXPECT_TRUE(sink_.calls.empty());
}

TEST_F(MessageFlowTest, AnEarningMessageWithoutLevelUpSendsNothing) {
  Handle(Msg());
  EXPECT_EQ(levels_->Row(kGuild, kUser)->XP, 1);
  EXPECT_TRUE(sink_.calls.empty());
}

TEST_F(MessageFlowTest, AnnouncesInTheMessagesChannelOrTheLevelUpChannel) {
  levels_->Put({kGuild, kUser, 4, 99});
  Handle(Msg());
  // Without a level-up channel the first announcement went to the message's own, 333. Now one is
  // set, and the row is put back to 99 XP so that the next message levels up again.
  settings_->channel[kGuild] = 777;
  levels_->Put({kGuild, kUser, 5, 99});
  Handle(Msg());
  EXPECT_EQ(sink_.calls, (std::vector<std::string>{
                             "send 333 GG <@42>, you reached level 5!",
                             "send 777 GG <@42>, you reached level 6!",
                         }));
}

TEST_F(MessageFlowTest, UsesTheStoredTemplateWithTheAuthorIdAsReceived) {
  settings_->message[kGuild] = "{user} {user} -> {level}";
  levels_->Put({kGuild, kUser, 2, 99});
  Handle(Msg("+042"));  // parses to 42; the mention keeps the text Discord sent
  EXPECT_EQ(sink_.calls, std::vector<std::string>{"send 333 <@+042> <@+042> -> 3"});
}

TEST_F(MessageFlowTest, GrantsTheRewardAfterTheAnnouncementEvenWhenItFails) {
  settings_->role[{kGuild, 5}] = 5555;
  levels_->Put({kGuild, kUser, 4, 99});
  Handle(Msg());
  // The sink still records a send that fails, so both rounds show the same two calls. The row is
  // reset to level 4 because the reward belongs to reaching level 5.
  sink_.fail_send = "Missing Access";
  levels_->Put({kGuild, kUser, 4, 99});
  Handle(Msg());
  EXPECT_EQ(sink_.calls, (std::vector<std::string>{
                             "send 333 GG <@42>, you reached level 5!",
                             "role 9001 42 5555",
                             "send 333 GG <@42>, you reached level 5!",
                             "role 9001 42 5555",
                         }));
}

// The announcement goes out in the background: the handler returns while it is in flight, and the
// grant waits for its outcome, whichever it is.
TEST_F(MessageFlowTest, TheGrantWaitsForTheAnnouncementInFlightAndFollowsAFailureToo) {
  settings_->role[{kGuild, 5}] = 5555;
  // The sink keeps each send open until CompleteSends, which lets the test look at the state
  // between the announcement and its outcome.
  sink_.hold_sends = true;
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed announcement" : "sent announcement");
    sink_.calls.clear();
    if (fails) sink_.fail_send = "Missing Access";
    levels_->Put({kGuild, kUser, 4, 99});
    Handle(Msg());
    // The level is already stored and the send recorded while the outcome is open, but the role
    // call must not have been made yet.
    EXPECT_EQ(levels_->Row(kGuild, kUser)->Level, 5);
    EXPECT_EQ(sink_.calls, std::vector<std::string>{"send 333 GG <@42>, you reached level 5!"});
    ASSERT_EQ(sink_.held(), 1u);
    sink_.CompleteSends();
    EXPECT_EQ(sink_.calls, (std::vector<std::string>{
                               "send 333 GG <@42>, you reached level 5!",
                               "role 9001 42 5555",
                           }));
  }
}

TEST_F(MessageFlowTest, AFailedRoleGrantLogsExactlyOneLine) {
  settings_->role[{kGuild, 5}] = 5555;
  levels_->Put({kGuild, kUser, 4, 99});
  sink_.fail_role = "Missing Permissions (50013)";
  ::testing::internal::CaptureStderr();
  Handle(Msg());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(IsStamped(log)) << log;
  // The rest of the text is compared whole, so a second line would fail. The min keeps substr from
  // throwing when the log is shorter than a stamp.
  EXPECT_EQ(log.substr(std::min(log.size(), kStamp.size())),
            "Failed to add role reward: guild=9001 user=42 role=5555 err=Missing Permissions "
            "(50013)\n");
  // The failed grant does not undo the level.
  EXPECT_EQ(levels_->Row(kGuild, kUser)->Level, 5);
}

TEST_F(MessageFlowTest, NoRewardNoRoleCallAndNothingLogged) {
  settings_->role[{kGuild, 6}] = 6666;  // a reward of another level
  levels_->Put({kGuild, kUser, 4, 99});
  ::testing::internal::CaptureStderr();
  Handle(Msg());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sink_.calls, std::vector<std::string>{"send 333 GG <@42>, you reached level 5!"});
}

TEST_F(MessageFlowTest, FailuresBeforeTheAnnouncementAreSilent) {
  ::testing::internal::CaptureStderr();
  // The template read fails: the level-up is kept, but nothing is announced or granted.
  settings_->role[{kGuild, 5}] = 5555;
  settings_->fail_message = "template read broke";
  levels_->Put({kGuild, kUser, 4, 99});
  Handle(Msg());
  // The level is written before the template is read, so a failure there comes too late to stop
  // it.
  EXPECT_EQ(levels_->Row(kGuild, kUser)->Level, 5);
  // The service fails: nothing at all.
  settings_->fail_message.reset();
  // Now the write itself fails, so there is no stored level to announce.
  levels_->fail_upsert = "write broke";
  levels_->Put({kGuild, kUser, 4, 99});
  Handle(Msg());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(sink_.calls.empty());
}

TEST_F(MessageFlowTest, ARecordWithoutServicesIsIgnored) {
  // Both service pointers are unset, and the handler must return without using them.
  services::Services empty;
  events::HandleMessageWith(sink_ptr_, Msg(), empty);
  EXPECT_TRUE(sink_.calls.empty());
}

// ---------- The award's hand-over to the lane ----------

// A lane that records its holds and keeps what is posted until the test runs it.
class RecordingLane : public events::Lane {
 public:
  std::shared_ptr<void> Hold() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++holds_;
    ++holding_;
    // A shared_ptr with a null pointer still calls its deleter when the last copy goes, so copies
    // of one hold count once. The deleter locks mu_, which is not recursive, so a hold must not be
    // dropped while that mutex is held; it also uses the lane, which must outlive it.
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard<std::mutex> lock(mu_);
      --holding_;
    });
  }
  void Post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    ++posts_;
  }
  // Runs what was posted, oldest first, on the calling thread; the tasks are destroyed after.
  void RunPosted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taken out under the lock but run and destroyed without it. A task may own a hold, whose
      // release locks mu_, and it may post again; what it posts stays for the next call.
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }
  int holds() {
    std::lock_guard<std::mutex> lock(mu_);
    return holds_;
  }
  int holding() {
    std::lock_guard<std::mutex> lock(mu_);
    return holding_;
  }
  int posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
  // holds_ and posts_ only grow; holding_ falls again as holds are released.
  int holds_ = 0, holding_ = 0, posts_ = 0;
};

class MessageLaneTest : public MessageFlowTest {
 protected:
  void HandleOnLane(const discord::Message& m) {
    // Unlike Handle, this does not run what the award posts: a level-up stays unannounced until
    // the test calls RunPosted.
    events::HandleMessageWith(sink_ptr_, lane_, m, svc_);
  }
  std::shared_ptr<RecordingLane> lane_ = std::make_shared<RecordingLane>();
};

TEST_F(MessageLaneTest, AnAwardWithoutLevelUpHoldsTheLaneWhileInFlightAndPostsNothing) {
  // The member read blocks: the award is in flight, and the lane is held meanwhile.
  std::promise<void> reading, release;
  // The future is shared because std::function needs a copyable target and a plain future can only
  // be moved.
  levels_->on_call = [&, released = release.get_future().share()](std::string_view op) {
    if (op != "GetLevel") return;
    // A promise can be set once, so this relies on the award reading the member a single time.
    reading.set_value();
    released.wait();
  };
  // On its own thread, because the blocked read keeps HandleOnLane from returning until release is
  // set.
  std::thread award([&] { HandleOnLane(Msg()); });
  reading.get_future().wait();
  EXPECT_EQ(lane_->holds(), 1);
  EXPECT_EQ(lane_->holding(), 1);
  release.set_value();
  award.join();
  // The hook refers to promises local to this test, while levels_ belongs to the fixture and
  // outlives them.
  levels_->on_call = nullptr;
  EXPECT_EQ(levels_->Row(kGuild, kUser)->XP, 1);
  EXPECT_EQ(lane_->posts(), 0);
  EXPECT_EQ(lane_->holding(), 0) << "the hold outlived the award";
  EXPECT_TRUE(sink_.calls.empty());
}

TEST_F(MessageLaneTest, ALevelUpIsAnnouncedOnlyWhenItsPostedTaskRunsOnTheLane) {
  settings_->role[{kGuild, 5}] = 5555;
  levels_->Put({kGuild, kUser, 4, 99});
  HandleOnLane(Msg());
  EXPECT_EQ(levels_->Row(kGuild, kUser)->Level, 5) << "the level is stored before the hand-over";
  EXPECT_EQ(lane_->posts(), 1);
  EXPECT_EQ(lane_->holding(), 1) << "the lane must be held until the task has run";
  EXPECT_TRUE(sink_.calls.empty()) << "announced off the lane";

  std::thread::id sent_on;
  sink_.on_send = [&sent_on] { sent_on = std::this_thread::get_id(); };
  // Another thread plays the lane. Joining it first makes sent_on and the recorded calls ready to
  // read here.
  std::thread([this] { lane_->RunPosted(); }).join();
  EXPECT_EQ(sink_.calls, (std::vector<std::string>{
                             "send 333 GG <@42>, you reached level 5!",
                             "role 9001 42 5555",
                         }));
  EXPECT_NE(sent_on, std::this_thread::get_id());
  EXPECT_EQ(lane_->holding(), 0);
  // Still one post: the grant followed the announcement without a second task.
  EXPECT_EQ(lane_->posts(), 1);
}

// A member read that fails the first time, recording the thread of every read.
class FailingOnceLevelRepo : public fakes::LevelRepo {
 public:
  // The error for the first read; it is used up by that read, and later ones go to the fake.
  std::optional<common::Error> fail_first;
  std::vector<std::thread::id> reads;
  common::Result<levelrepo::Level> GetLevel(const common::Context& ctx, std::int64_t g,
                                            std::int64_t u) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reads.push_back(std::this_thread::get_id());
      // exchange takes the error out and leaves nullopt behind, so the next read does not fail.
      if (fail_first) return *std::exchange(fail_first, std::nullopt);
    }
    return fakes::LevelRepo::GetLevel(ctx, g, u);
  }

 private:
  std::mutex mu_;
};

// A failed award goes to the lane too: an outage is retried there, never on the thread that
// completed the failed read (a database event thread in production, which must not sleep).
TEST_F(MessageLaneTest, AFailedAwardIsPostedAndOnlyAnOutageIsRetriedOnTheLane) {
  struct Case {
    const char* name;
    common::Error error;
    std::size_t want_reads;
    int want_xp;  // -1: no row
  } cases[] = {
      {"an outage is retried", common::Error("connection refused", common::ErrorKind::kUnavailable),
       2, 1},
      {"another failure is not", common::Error("relation \"levels\" does not exist"), 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto levels = std::make_shared<FailingOnceLevelRepo>();
    levels->fail_first = c.error;
    // Each case gets its own repository and service, so the row earned in the first cannot pass
    // for a result of the second.
    svc_.Level = services::level::NewWithDraw(levels, settings_,
                                              [](std::int64_t) { return std::int64_t{0}; });
    auto lane = std::make_shared<RecordingLane>();
    ::testing::internal::CaptureStderr();
    events::HandleMessageWith(sink_ptr_, lane, Msg(), svc_);
    // A single read so far, for either kind of error: the handler has posted the rest and
    // returned, and the hold keeps the lane waiting for it.
    EXPECT_EQ(levels->reads.size(), 1u) << "retried on the completing thread";
    EXPECT_EQ(lane->posts(), 1);
    EXPECT_EQ(lane->holding(), 1);

    std::thread::id lane_thread;
    std::thread([&] {
      lane_thread = std::this_thread::get_id();
      lane->RunPosted();
    }).join();
    ::testing::internal::GetCapturedStderr();
    // The outage is read again by the posted task and earns 1 XP in a new row. The other error
    // ends with the one read and no row, which shows as -1.
    ASSERT_EQ(levels->reads.size(), c.want_reads);
    if (c.want_reads > 1) {
      EXPECT_EQ(levels->reads[1], lane_thread);
    }
    auto row = levels->Row(kGuild, kUser);
    EXPECT_EQ(row ? row->XP : -1, c.want_xp);
    EXPECT_EQ(lane->holding(), 0);
    EXPECT_TRUE(sink_.calls.empty());
  }
}

// A member read completed later on another thread, as the database's event threads do.
class LateLevelRepo : public fakes::LevelRepo {
 public:
  ~LateLevelRepo() override {
    // The threads use this object, so they are joined before its members and base are destroyed.
    // The last reference must not be dropped on one of them, as a thread cannot join itself.
    for (auto& t : threads_) t.join();
  }
  void GetLevelAsync(std::int64_t g, std::int64_t u,
                     std::function<void(common::Result<levelrepo::Level>)> done) override {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, g, u, done = std::move(done)] {
      // The delay makes an early return visible: a handler that did not wait would leave the old
      // row for the test to find.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done(GetLevel(common::Context::Background(), g, u));
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// The waiting form returns only once the award and what it posted have run, the announcement
// made on the calling thread.
TEST_F(MessageFlowTest, TheWaitingFormRunsWhatTheAwardPostedOnTheCallingThread) {
  auto levels = std::make_shared<LateLevelRepo>();
  svc_.Level =
      services::level::NewWithDraw(levels, settings_, [](std::int64_t) { return std::int64_t{0}; });
  std::thread::id sent_on;
  sink_.on_send = [&sent_on] { sent_on = std::this_thread::get_id(); };
  // The first round ends at 11 XP with no level-up; the second goes from 99 to level 5 with 0 XP
  // and makes the one announcement.
  for (std::int64_t xp : {10, 99}) {
    SCOPED_TRACE(xp);
    levels->Put({kGuild, kUser, 4, xp});
    Handle(Msg());
    auto row = levels->Row(kGuild, kUser);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->XP, xp == 99 ? 0 : xp + 1) << "returned before the award was stored";
  }
  EXPECT_EQ(sink_.calls, std::vector<std::string>{"send 333 GG <@42>, you reached level 5!"});
  // The read finished on one of the repository's threads, yet the announcement has to come from
  // the thread that called Handle.
  EXPECT_EQ(sent_on, std::this_thread::get_id());
}

}  // namespace
