#include "commands/level/registry.hpp"

#include "commands/level/config/command.hpp"
#include "commands/level/public/leaderboard.hpp"
#include "commands/level/public/rank.hpp"
#include "commands/level/public/rewards.hpp"

namespace commands::level {

// The very objects of the command packages, not copies, so the catalogue and the handlers can
// never drift apart.
const discord::ApplicationCommand& Slvl() { return config::Slvl(); }
const discord::ApplicationCommand& Rank() { return public_::Rank(); }
const discord::ApplicationCommand& Leaderboard() { return public_::Leaderboard(); }
const discord::ApplicationCommand& Rewards() { return public_::Rewards(); }

void SlvlHandler(discord::Session& s, const discord::InteractionCreate& i) {
  config::SlvlHandler(s, i);
}
void RankHandler(discord::Session& s, const discord::InteractionCreate& i) {
  public_::RankHandler(s, i);
}
void LeaderboardHandler(discord::Session& s, const discord::InteractionCreate& i) {
  public_::LeaderboardHandler(s, i);
}
void RewardsHandler(discord::Session& s, const discord::InteractionCreate& i) {
  public_::RewardsHandler(s, i);
}

}  // namespace commands::level
