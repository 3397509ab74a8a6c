#pragma once

// /rank: a member's rank card as a public PNG attachment.

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::public_ {

/// The definition registered with Discord (function-local static).
const discord::ApplicationCommand& Rank();

/// Answers with one attachment "levelcard.png" (no text, no flags), or an ephemeral refusal.
/// Sends nothing when the interaction names no user at all. A card not ready about 2 s after the
/// handler began (a slow avatar) is deferred (type 5) and then delivered by editing the original
/// response. Holds its thread until the card went out.
void RankHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::public_
