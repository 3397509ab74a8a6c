/*
 * Tests the level-system switch and the services record on fake repositories. The services are
 * built around a shared fake that the test also keeps, so it can make a read or a write fail and
 * then look at what was stored. A toggle is a read followed by a write, and a failure at either
 * point is covered.
 */
#include <gtest/gtest.h>

#include "db/fakes.hpp"
#include "db/services/levelsettings/service.hpp"
#include "db/services/services.hpp"

namespace {

constexpr std::int64_t kGuild = 800;

TEST(LevelSettingsToggle, FlipsTheSwitchAndKeepsTheTemplate) {
  auto repo = std::make_shared<fakes::SettingsRepo>();
  auto svc = services::levelsettings::New(repo);
  const auto ctx = common::Context::Background();

  auto first = svc->ToggleLevelSystem(ctx, kGuild);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);  // a guild without settings reads as off
  ASSERT_TRUE(svc->SetLevelUpMessage(ctx, kGuild, "Yay {user}").ok());

  auto second = svc->ToggleLevelSystem(ctx, kGuild);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  auto tmpl = svc->GetLevelUpMessage(ctx, kGuild);
  ASSERT_TRUE(tmpl.ok());
  EXPECT_EQ(*tmpl, "Yay {user}");
}

TEST(LevelSettingsToggle, AFailedReadWritesNothingAndAFailedWriteChangesNothing) {
  auto repo = std::make_shared<fakes::SettingsRepo>();
  auto svc = services::levelsettings::New(repo);
  const auto ctx = common::Context::Background();
  // Starts from on, so a write that slipped through would store off and show in the last check.
  repo->enabled[kGuild] = true;

  repo->fail_switch_read = "read broke";
  auto r = svc->ToggleLevelSystem(ctx, kGuild);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read broke");
  EXPECT_EQ(repo->switch_writes, 0);

  // The read fault must go first, or the toggle would stop there and never reach the write.
  repo->fail_switch_read.reset();
  repo->fail_switch_write = "write broke";
  r = svc->ToggleLevelSystem(ctx, kGuild);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "write broke");
  EXPECT_TRUE(repo->enabled[kGuild]);
}

TEST(NewServices, PublishesTheRecordAsGlobal) {
  auto settings = std::make_shared<fakes::SettingsRepo>();
  auto level = services::level::New(std::make_shared<fakes::LevelRepo>(), settings);
  auto levelSettings = services::levelsettings::New(settings);
  auto record = services::NewServices(level, levelSettings);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(services::Global, record);
  EXPECT_EQ(record->Level, level);
  EXPECT_EQ(record->LevelSettings, levelSettings);
}

}  // namespace
