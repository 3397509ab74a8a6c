#pragma once

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::config {

/// /slvl sub-command handler: sets the level-up template. Called only by SlvlHandler.
void slvlSetMessageHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::config
