#include <gtest/gtest.h>

#include "commands/catalogue_expected.hpp"
#include "commands/commands.hpp"
#include "commands/fun/ping.hpp"
#include "commands/help/help.hpp"
#include "commands/level/config/command.hpp"
#include "commands/level/public/leaderboard.hpp"
#include "commands/level/public/rank.hpp"
#include "commands/level/public/rewards.hpp"

namespace {

using discord::ApplicationCommand;

// What the definitions hold is checked once, through AllCommands, against the catalogue; that
// covers the command packages only if AllCommands holds their very definitions, each at its place.
TEST(CommandTable, AllCommandsHoldsThePackagesDefinitionsAtTheirCataloguePlaces) {
  const auto catalogue = catalogue_expected::Commands();
  const auto& all = commands::AllCommands();
  ASSERT_EQ(all.size(), catalogue.size());
  for (const ApplicationCommand* c :
       {&commands::fun::Ping(), &commands::help::Help(), &commands::level::config::Slvl(),
        &commands::level::public_::Rank(), &commands::level::public_::Leaderboard(),
        &commands::level::public_::Rewards()}) {
    std::size_t at = 0;
    while (at < catalogue.size() && catalogue[at].at("name") != c->name) ++at;
    ASSERT_LT(at, catalogue.size()) << c->name << " is not in the catalogue";
    EXPECT_EQ(all[at], c) << c->name;
  }
}

}  // namespace
