#pragma once

// /slvl: the administrators' command of the leveling system, with five sub-commands. Every
// answer is ephemeral; every sub-command requires Manage Server, and all but toggle require
// leveling to be on in the guild.

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::config {

/// The definition registered with Discord (a function-local static: safe to use from other
/// static initialisers).
const discord::ApplicationCommand& Slvl();

/// Dispatches on the name of the first top-level option. No option at all: no answer; an unknown
/// name: "Invalid subcommand.". Runs no guard itself.
void SlvlHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::config
