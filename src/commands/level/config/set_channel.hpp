#pragma once

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::config {

/// /slvl sub-command handler: chooses the level-up channel. Called only by SlvlHandler.
void slvlSetChannelHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::config
