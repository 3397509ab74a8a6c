#pragma once

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::config {

/// /slvl sub-command handler: switches the guild's leveling on or off. Called only by SlvlHandler.
void slvlToggleHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::config
