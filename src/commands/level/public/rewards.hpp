#pragma once

// /rewards: the roles the guild grants at given levels, as a public embed.

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::public_ {

/// The definition registered with Discord (function-local static).
const discord::ApplicationCommand& Rewards();

/// Answers with one public embed of at most 25 rewards, lowest level first; refusals, errors and
/// an empty list are ephemeral.
void RewardsHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::public_
