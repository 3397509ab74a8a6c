#pragma once

// /leaderboard: the guild's ten best-ranked members as a public embed.

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::public_ {

/// The definition registered with Discord (function-local static).
const discord::ApplicationCommand& Leaderboard();

/// Answers with one public embed; refusals, errors and an empty board are ephemeral. Looks each
/// listed user up on Discord, one after another, falling back to the mention.
void LeaderboardHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::public_
