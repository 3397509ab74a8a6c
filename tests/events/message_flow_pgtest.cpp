#include <gtest/gtest.h>

#include "db/pg_helpers.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"
#include "events/message_flow.hpp"
#include "events/recording_sink.hpp"
#include "support/pg.hpp"

namespace {

// The handler on the real repositories: the template and the channel come from the tables, and
// the announcement reflects the level just stored.
TEST(MessageFlowPg, ALevelUpIsAnnouncedFromTheStoredSettingsAndRewarded) {
  auto pool = pgtest::ShippedPool();
  ASSERT_NE(pool, nullptr);
  auto levels = levelrepo::NewRepo(pool);
  auto settings = settingsrepo::NewRepo(pool);
  services::Services svc{services::level::New(levels, settings),
                         services::levelsettings::New(settings)};
  const auto ctx = common::Context::Background();
  const std::int64_t guild = testsupport::UniqueGuildID();
  const std::string g = std::to_string(guild);

  ASSERT_TRUE(*svc.LevelSettings->ToggleLevelSystem(ctx, guild));
  ASSERT_TRUE(svc.LevelSettings->SetLevelUpMessage(ctx, guild, "{user} is now {level}").ok());
  ASSERT_TRUE(svc.LevelSettings->SetLevelUpChannel(ctx, guild, 9090).ok());
  ASSERT_TRUE(svc.LevelSettings->SetRoleRewardForLevel(ctx, guild, 3, 3003).ok());
  // Level 2 never rolls, so the next message levels up whatever the generator draws.
  ASSERT_TRUE(levels->UpsertLevel(ctx, {guild, 42, 2, 99}).ok());

  discord::Message m;
  m.channel_id = "333";
  m.guild_id = g;
  m.author.id = "42";
  auto recorder = std::make_shared<testevents::RecordingSink>();
  auto& sink = *recorder;
  events::HandleMessageWith(recorder, m, svc);
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{"send 9090 <@42> is now 3", "role " + g + " 42 3003"}));
  auto stored = levels->GetLevel(ctx, guild, 42);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Level, 3);
  EXPECT_EQ(stored->XP, 0);

  // The next message earns without a level-up: nothing is sent.
  sink.calls.clear();
  events::HandleMessageWith(recorder, m, svc);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_GE(levels->GetLevel(ctx, guild, 42)->XP, 1);
}

}  // namespace
