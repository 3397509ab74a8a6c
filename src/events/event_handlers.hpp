#pragma once

#include <memory>

#include "db/services/services.hpp"
#include "discord/session.hpp"
#include "discord/types.hpp"

namespace events {

/// Feeds a guild message of a human author to the level service and, on a level-up, announces
/// it and grants the reward role.
void HandleMessageCreate(discord::Session& s, const discord::MessageCreate& m,
                         const std::shared_ptr<services::Services>& svc);

}  // namespace events
