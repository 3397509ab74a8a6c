/*
 * Runs the level and level-settings services on the PostgreSQL repositories, above all to see that
 * reading, deciding and writing stay together when many threads work on the same rows. The tests
 * prepare rows through the repositories, drive a service and compare what it reports with what is
 * stored. Exact totals need a fixed draw, so those tests pass a function that returns 0, which
 * makes each message earn 1 XP, with 100 XP to a level.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/pg_helpers.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"
#include "support/pg.hpp"

namespace {

using common::Context;

constexpr db::Statement kCountMembers{"levelsvc_test_count",
                                      "SELECT count(*) FROM levels WHERE guild = $1"};

class LevelServicePg : public pgtest::ShippedSchemaTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ShippedSchemaTest::SetUp());
    levels_ = levelrepo::NewRepo(pool_);
    settings_ = settingsrepo::NewRepo(pool_);
  }

  // Needed before a message can earn anything, because a guild without a settings row counts as
  // off.
  void SwitchOn() { ASSERT_TRUE(settings_->SetLevelSystemEnabled(ctx_, guild_, true).ok()); }

  std::shared_ptr<levelrepo::Repo> levels_;
  std::shared_ptr<settingsrepo::Repo> settings_;
};

TEST_F(LevelServicePg, NothingIsStoredWhileLevelingIsOff) {
  auto svc = services::level::New(levels_, settings_);
  for (int i = 0; i < 3; ++i) {
    auto r = svc->HandleMessage(ctx_, guild_, 42);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->LeveledUp);
    EXPECT_EQ(r->UpdatedXP, 0);
    EXPECT_EQ(r->UpdatedLevel, 0);
  }
  // Off has two forms: no settings row at all, as in the loop above, and a row that says false.
  ASSERT_TRUE(settings_->SetLevelSystemEnabled(ctx_, guild_, false).ok());
  ASSERT_TRUE(svc->HandleMessage(ctx_, guild_, 42).ok());
  EXPECT_EQ(pgtest::Scalar(*pool_, kCountMembers, {guild_}), "0");
}

TEST_F(LevelServicePg, AFirstMessageCreatesLevelZeroWithOneToThreeXP) {
  SwitchOn();
  // This uses the real generator, so the XP can only be bounded. Level 0 takes no chance roll,
  // which makes the first message sure to earn.
  auto svc = services::level::New(levels_, settings_);
  auto r = svc->HandleMessage(ctx_, guild_, 42);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto stored = levels_->GetLevel(ctx_, guild_, 42);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Level, 0);
  EXPECT_GE(stored->XP, 1);
  EXPECT_LE(stored->XP, 3);
  EXPECT_EQ(stored->XP, r->UpdatedXP);
}

TEST_F(LevelServicePg, ALevelUpReportsTheNewLevelsRewardAndTheChannel) {
  SwitchOn();
  ASSERT_TRUE(settings_->SetRoleRewardForLevel(ctx_, guild_, 6, 6006).ok());
  // The channel column is nullable in the shipped schema too; NULL reads as no channel.
  testsupport::ExecSQL("INSERT INTO levelup VALUES (" + std::to_string(guild_) + ", NULL)");
  // Leaves the member one point short: even the smallest gain takes 99 to 100 and so to level 6.
  ASSERT_TRUE(levels_->UpsertLevel(ctx_, {guild_, 42, 5, 99}).ok());
  auto svc = services::level::NewWithDraw(levels_, settings_,
                                          [](std::int64_t) { return std::int64_t{0}; });
  auto r = svc->HandleMessage(ctx_, guild_, 42);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->LeveledUp);
  EXPECT_EQ(r->NewLevel, 6);
  EXPECT_EQ(r->RoleRewardID, 6006);
  EXPECT_EQ(r->LevelupChannel, 0);

  // The guild already has a levelup row holding NULL, so this upsert has to update that row rather
  // than insert one.
  ASSERT_TRUE(settings_->SetLevelUpChannel(ctx_, guild_, 4242).ok());
  // The member stands at level 6 with 0 XP after the first message; raising the XP to 99 puts
  // level 7 one message away.
  ASSERT_TRUE(levels_->UpsertLevel(ctx_, {guild_, 42, 6, 99}).ok());
  r = svc->HandleMessage(ctx_, guild_, 42);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->NewLevel, 7);
  EXPECT_EQ(r->RoleRewardID, 0);  // the reward belongs to level 6
  EXPECT_EQ(r->LevelupChannel, 4242);
  auto stored = levels_->GetLevel(ctx_, guild_, 42);
  EXPECT_EQ(stored->Level, 7);
  EXPECT_EQ(stored->XP, 0);
}

// Hundreds of messages of one member handled at the same moment: every gain counts once and every
// level-up is reported once. Without serialisation per member, concurrent awards read the same
// row and overwrite each other.
TEST_F(LevelServicePg, ConcurrentMessagesOfOneMemberLoseNothing) {
  SwitchOn();
  // Not a multiple of 100, so the remainder is checked too: 730 gains of 1 XP end at level 7 with
  // 30 XP after 7 level-ups.
  constexpr int kMessages = 730;
  constexpr int kThreads = 48;
  // Always 0: every roll earns and every gain is 1 XP, so the end state is exact.
  auto svc = services::level::NewWithDraw(levels_, settings_,
                                          [](std::int64_t) { return std::int64_t{0}; });
  std::atomic<int> next{0}, level_ups{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // fetch_add returns the old value, so 0 to 729 each admit one message. Every thread then
      // draws one number past the end and stops.
      while (next.fetch_add(1) < kMessages) {
        auto r = svc->HandleMessage(ctx_, guild_, 42);
        if (!r.ok()) {
          // Failures are counted rather than asserted, since a fatal assertion in a worker would
          // leave only the lambda and not the test.
          errors.fetch_add(1);
        } else if (r->LeveledUp) {
          level_ups.fetch_add(1);
        }
      }
    });
  }
  // The workers use the locals by reference, so they must finish before the totals are read and
  // the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  auto stored = levels_->GetLevel(ctx_, guild_, 42);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Level, kMessages / 100);
  EXPECT_EQ(stored->XP, kMessages % 100);
  // The stored level could be right even if a level-up had been reported twice or not at all; this
  // count catches that.
  EXPECT_EQ(level_ups.load(), kMessages / 100);
}

// Many members at once, interleaved: each one's total is exact and no member's award leaks into
// another's row.
TEST_F(LevelServicePg, ConcurrentMessagesOfManyMembersStayApart) {
  SwitchOn();
  constexpr int kMembers = 40;
  // 60 gains of 1 XP stay below 100, so nobody levels up and each total can be read straight from
  // the XP.
  constexpr int kPerMember = 60;
  auto svc = services::level::NewWithDraw(levels_, settings_,
                                          [](std::int64_t) { return std::int64_t{0}; });
  std::atomic<int> next{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      // Each i is claimed by one thread, and i % 40 picks the member: i = 41 goes to user 1001.
      // The 2400 messages give each member 60, with consecutive ones going to different members.
      for (int i; (i = next.fetch_add(1)) < kMembers * kPerMember;) {
        if (!svc->HandleMessage(ctx_, guild_, 1000 + i % kMembers).ok()) errors.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  // The limit lies above the 40 members, so a stray extra row would show in the size check.
  auto top = levels_->TopLevels(ctx_, guild_, 100);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), static_cast<std::size_t>(kMembers));
  for (const auto& l : *top) {
    EXPECT_EQ(l.Level, 0) << l.UserID;
    EXPECT_EQ(l.XP, kPerMember) << l.UserID;
  }
}

// An even number of toggles of one guild at the same moment leaves the switch as it was, and
// exactly half of them report each state.
TEST_F(LevelServicePg, ConcurrentTogglesOfOneGuildEachFlipOnce) {
  auto svc = services::levelsettings::New(settings_);
  // Fixes the starting state and creates the row that the message write below needs.
  ASSERT_TRUE(settings_->SetLevelSystemEnabled(ctx_, guild_, false).ok());
  ASSERT_TRUE(settings_->SetLevelUpMessage(ctx_, guild_, "kept {user}").ok());
  // Has to be even: starting from off, 200 flips report on 100 times, off 100 times, and end at
  // off.
  constexpr int kToggles = 200;
  std::atomic<int> next{0}, on{0}, off{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < kToggles) {
        // Two toggles acting on the same old state would both report the same new one, and the two
        // counts below would no longer match.
        auto r = svc->ToggleLevelSystem(ctx_, guild_);
        if (!r.ok()) {
          errors.fetch_add(1);
        } else {
          (*r ? on : off).fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(on.load(), kToggles / 2);
  EXPECT_EQ(off.load(), kToggles / 2);
  auto state = svc->IsLevelSystemEnabled(ctx_, guild_);
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(*state);
  EXPECT_EQ(*svc->GetLevelUpMessage(ctx_, guild_), "kept {user}");
}

TEST_F(LevelServicePg, TheFirstToggleSwitchesOnWithTheDefaultTemplate) {
  auto svc = services::levelsettings::New(settings_);
  // There is no settings row yet, which counts as off, so the first toggle turns the guild on.
  auto r = svc->ToggleLevelSystem(ctx_, guild_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(*svc->GetLevelUpMessage(ctx_, guild_), settingsrepo::kDefaultLevelUpMessage);
  r = svc->ToggleLevelSystem(ctx_, guild_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

}  // namespace
