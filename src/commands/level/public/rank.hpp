#pragma once

// /rank: a member's rank card as a public PNG attachment.

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::public_ {

/// The definition registered with Discord (function-local static).
const discord::ApplicationCommand& Rank();

/// Answers with one attachment "levelcard.png" (no text, no flags), or an ephemeral refusal.
/// Sends nothing when the interaction names no user at all.
void RankHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::public_
