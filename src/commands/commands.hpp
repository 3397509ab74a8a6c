#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands {

using Handler = std::function<void(discord::Session&, const discord::InteractionCreate&)>;

/// The six definitions in registration order: ping, help, slvl, rank, leaderboard, rewards.
const std::vector<const discord::ApplicationCommand*>& AllCommands();

/// Routes application-command (and autocomplete) interactions to the handler of their command
/// name; everything else is ignored. Runs the handler on the calling task.
void HandleInteraction(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands
