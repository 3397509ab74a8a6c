#include "commands/level/registry.hpp"

#include <gtest/gtest.h>

#include "commands/level/config/command.hpp"
#include "commands/level/public/leaderboard.hpp"
#include "commands/level/public/rank.hpp"
#include "commands/level/public/rewards.hpp"

namespace {

using discord::ApplicationCommand;
using discord::ApplicationCommandOption;

// A flat description of an option tree: "type name required description" per option, nested
// options indented, so a mismatch shows exactly where.
void Describe(const std::vector<ApplicationCommandOption>& options, const std::string& indent,
              std::string* out) {
  for (const auto& o : options) {
    *out += indent + std::to_string(o.type) + " " + o.name + " " + (o.required ? "yes" : "no") +
            " " + o.description + "\n";
    Describe(o.options, indent + "  ", out);
  }
}

std::string Describe(const ApplicationCommand& c) {
  std::string out = c.name + ": " + c.description + "\n";
  Describe(c.options, "  ", &out);
  return out;
}

TEST(LevelRegistry, ForwardsTheVeryDefinitionsOfTheCommandPackages) {
  EXPECT_EQ(&commands::level::Slvl(), &commands::level::config::Slvl());
  EXPECT_EQ(&commands::level::Rank(), &commands::level::public_::Rank());
  EXPECT_EQ(&commands::level::Leaderboard(), &commands::level::public_::Leaderboard());
  EXPECT_EQ(&commands::level::Rewards(), &commands::level::public_::Rewards());
}

TEST(LevelRegistry, DefinitionsMatchTheCatalogue) {
  EXPECT_EQ(Describe(commands::level::Slvl()),
            "slvl: Leveling System\n"
            "  1 toggle no Toggle the leveling system\n"
            "  1 set no Set the level of a user\n"
            "    6 user yes The user to set the level of\n"
            "    4 level yes The level to set the user to\n"
            "  1 set-channel no Set the level up channel\n"
            "    7 channel yes Channel for level-up messages\n"
            "  1 set-message no Set the level up message\n"
            "    3 message yes Level-up message. Variables: {user}, {level}\n"
            "  1 set-reward no Set role reward for a level\n"
            "    4 level yes Level to reward\n"
            "    8 role yes Role to grant\n");
  EXPECT_EQ(Describe(commands::level::Rank()),
            "rank: Get your level card\n"
            "  6 user no The user to get the rank card of\n");
  EXPECT_EQ(Describe(commands::level::Leaderboard()),
            "leaderboard: Top 10 levels in this server\n");
  EXPECT_EQ(Describe(commands::level::Rewards()), "rewards: View level rewards in this server\n");
  for (const ApplicationCommand* c :
       {&commands::level::Slvl(), &commands::level::Rank(), &commands::level::Leaderboard(),
        &commands::level::Rewards()}) {
    EXPECT_TRUE(c->id.empty() && c->application_id.empty() && c->guild_id.empty()) << c->name;
  }
}

}  // namespace
