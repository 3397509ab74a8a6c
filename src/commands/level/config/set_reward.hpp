#pragma once

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::level::config {

/// /slvl sub-command handler: ties a role to a level. Called only by SlvlHandler.
void slvlSetRewardHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::level::config
