#include "commands/level/registry.hpp"

#include <gtest/gtest.h>

#include "commands/catalogue_expected.hpp"
#include "commands/commands.hpp"
#include "commands/level/config/command.hpp"
#include "commands/level/public/leaderboard.hpp"
#include "commands/level/public/rank.hpp"
#include "commands/level/public/rewards.hpp"

namespace {

using discord::ApplicationCommand;

TEST(LevelRegistry, ForwardsTheVeryDefinitionsOfTheCommandPackages) {
  EXPECT_EQ(&commands::level::Slvl(), &commands::level::config::Slvl());
  EXPECT_EQ(&commands::level::Rank(), &commands::level::public_::Rank());
  EXPECT_EQ(&commands::level::Leaderboard(), &commands::level::public_::Leaderboard());
  EXPECT_EQ(&commands::level::Rewards(), &commands::level::public_::Rewards());
}

// What the definitions hold is checked once, through AllCommands, against the catalogue; that
// covers the level packages only if AllCommands holds their very definitions, each at its place.
TEST(LevelRegistry, AllCommandsHoldsTheForwardedDefinitionsAtTheirCataloguePlaces) {
  const auto catalogue = catalogue_expected::Commands();
  const auto& all = commands::AllCommands();
  ASSERT_EQ(all.size(), catalogue.size());
  for (const ApplicationCommand* c :
       {&commands::level::Slvl(), &commands::level::Rank(), &commands::level::Leaderboard(),
        &commands::level::Rewards()}) {
    std::size_t at = 0;
    while (at < catalogue.size() && catalogue[at].at("name") != c->name) ++at;
    ASSERT_LT(at, catalogue.size()) << c->name << " is not in the catalogue";
    EXPECT_EQ(all[at], c) << c->name;
  }
}

}  // namespace
