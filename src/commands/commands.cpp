#include "commands/commands.hpp"

#include "commands/dispatch.hpp"
#include "commands/fun/ping.hpp"
#include "commands/help/help.hpp"
#include "commands/level/registry.hpp"

namespace commands {

const std::vector<const discord::ApplicationCommand*>& AllCommands() {
  // Pointers to the definitions themselves, so that what is registered is what the packages
  // define; the leveling ones come only through the forwarding layer.
  static const std::vector<const discord::ApplicationCommand*> kAll = {
      &fun::Ping(),   &help::Help(),         &level::Slvl(),
      &level::Rank(), &level::Leaderboard(), &level::Rewards(),
  };
  return kAll;
}

const HandlerTable& Handlers() {
  static const HandlerTable kHandlers = {
      {"ping", fun::PingHandler},
      {"help", help::HelpHandler},
      {"slvl", level::SlvlHandler},
      {"rank", level::RankHandler},
      {"leaderboard", level::LeaderboardHandler},
      {"rewards", level::RewardsHandler},
  };
  return kHandlers;
}

void Dispatch(const HandlerTable& table, discord::Session& s, const discord::InteractionCreate& i) {
  const int type = i.interaction.type;
  if (type != discord::kInteractionApplicationCommand &&
      type != discord::kInteractionAutocomplete) {
    return;
  }
  auto it = table.find(i.interaction.data.name);
  if (it == table.end() || !it->second) return;
  it->second(s, i);
}

void HandleInteraction(discord::Session& s, const discord::InteractionCreate& i) {
  Dispatch(Handlers(), s, i);
}

}  // namespace commands
