#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands {

using Handler = std::function<void(discord::Session&, const discord::InteractionCreate&)>;

/// A slash command: the definition registered with Discord and the handler of the interactions
/// that name it.
struct Command {
  const discord::ApplicationCommand* definition;
  Handler handler;
};

/// Every command, in registration order: ping, help, slvl, rank, leaderboard, rewards. Adding a
/// command is adding its line here; the definitions to register and the handlers by name follow.
const std::vector<Command>& Table();

/// The definitions of Table(), in its order.
const std::vector<const discord::ApplicationCommand*>& AllCommands();

/// The definition as registered for every guild at once (a global command): usable in guilds
/// only, and /slvl shown only to members who may manage the server, as its handler requires.
discord::ApplicationCommand GlobalDefinition(const discord::ApplicationCommand& definition);

/// Routes application-command (and autocomplete) interactions to the handler of their command
/// name; everything else is ignored. Runs the handler on the calling task.
void HandleInteraction(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands
