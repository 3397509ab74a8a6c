#pragma once

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::config {

/// /slvl sub-command handler: sets a member's level (XP 0). Called only by SlvlHandler.
void slvlSetLevelHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::config
