#pragma once

// The leveling commands as the dispatcher sees them: the very definitions and handlers of the
// config and public packages, forwarded unchanged.

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level {

// Definitions (function-local statics, so they exist before any other static needs them).
const discord::ApplicationCommand& Slvl();
const discord::ApplicationCommand& Rank();
const discord::ApplicationCommand& Leaderboard();
const discord::ApplicationCommand& Rewards();

void SlvlHandler(discord::Session& s, const discord::InteractionCreate& i);
void RankHandler(discord::Session& s, const discord::InteractionCreate& i);
void LeaderboardHandler(discord::Session& s, const discord::InteractionCreate& i);
void RewardsHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level
