#include "events/message_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "db/fakes.hpp"
#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"
#include "events/recording_sink.hpp"

namespace {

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
  void SetUp() override {
    levels_ = std::make_shared<fakes::LevelRepo>();
    settings_ = std::make_shared<fakes::SettingsRepo>();
    settings_->enabled[kGuild] = true;
    // Every draw gives 0: every message earns, and it earns 1 XP.
    svc_.Level = services::level::NewWithDraw(levels_, settings_,
                                              [](std::int64_t) { return std::int64_t{0}; });
    svc_.LevelSettings = services::levelsettings::New(settings_);
  }

  discord::Message Msg(std::string author = "42", std::string guild = "9001") {
    discord::Message m;
    m.id = "1";
    m.channel_id = "333";
    m.guild_id = std::move(guild);
    m.author.id = std::move(author);
    m.content = "hello";
    return m;
  }

  void Handle(const discord::Message& m) { events::HandleMessageWith(sink_ptr_, m, svc_); }

  std::shared_ptr<fakes::LevelRepo> levels_;
  std::shared_ptr<fakes::SettingsRepo> settings_;
  services::Services svc_;
  std::shared_ptr<testevents::RecordingSink> sink_ptr_ =
      std::make_shared<testevents::RecordingSink>();
  testevents::RecordingSink& sink_ = *sink_ptr_;
};

TEST_F(MessageFlowTest, BotsAndDirectMessagesChangeNothing) {
  levels_->Put({kGuild, kUser, 4, 99});
  discord::Message bot = Msg();
  bot.author.bot = true;
  Handle(bot);
  Handle(Msg("42", ""));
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
  sink_.hold_sends = true;
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed announcement" : "sent announcement");
    sink_.calls.clear();
    if (fails) sink_.fail_send = "Missing Access";
    levels_->Put({kGuild, kUser, 4, 99});
    Handle(Msg());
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
  EXPECT_EQ(log.substr(std::min(log.size(), kStamp.size())),
            "Failed to add role reward: guild=9001 user=42 role=5555 err=Missing Permissions "
            "(50013)\n");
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
  EXPECT_EQ(levels_->Row(kGuild, kUser)->Level, 5);
  // The service fails: nothing at all.
  settings_->fail_message.reset();
  levels_->fail_upsert = "write broke";
  levels_->Put({kGuild, kUser, 4, 99});
  Handle(Msg());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(sink_.calls.empty());
}

TEST_F(MessageFlowTest, ARecordWithoutServicesIsIgnored) {
  services::Services empty;
  events::HandleMessageWith(sink_ptr_, Msg(), empty);
  EXPECT_TRUE(sink_.calls.empty());
}

}  // namespace
