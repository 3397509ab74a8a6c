/*
 * Ties a role to a level in the guild's leveling settings. The access guard comes first, then both
 * options are read and the role id is parsed, so the store is called only with a complete pair.
 */
#include "commands/level/config/set_reward.hpp"

#include <fmt/format.h>

#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "common/int64.hpp"
#include "db/services/services.hpp"

namespace commands::level::config {

void slvlSetRewardHandler(discord::Session& s, const discord::InteractionCreate& i) {
  const auto access = shared::RequireConfigAccess(s, i, shared::Needs::kLevelSettings);
  if (!access) return;
  const auto options = shared::SubcommandOptionMap(i);
  // The level is read before the role, so when both are missing the handler stops at the level.
  const auto level = shared::RequireIntegerOption(s, i, options, "level");
  if (!level) return;
  const auto roleID = shared::RequireTextOption(s, i, options, "role");
  if (!roleID) return;
  const discord::Role role = s.ResolveRole(i.interaction.guild_id, *roleID);
  const auto parsedRoleID = common::ParseInt64(role.id);
  if (!parsedRoleID) {
    shared::RespondEphemeral(s, i, "Invalid role ID.");
    return;
  }
  // A level that already has a role gets the new one instead (the store keeps one per level).
  if (!access->services->LevelSettings
           ->SetRoleRewardForLevel(common::Context::Background(), access->guildID, *level,
                                   *parsedRoleID)
           .ok()) {
    shared::RespondEphemeral(s, i, "Failed to set reward.");
    return;
  }
  // For level 5 the reply reads "Reward set: level 5 -> " followed by the role's mention.
  shared::RespondEphemeral(
      s, i, fmt::format("Reward set: level {} -> {}", *level, shared::RoleMention(role.id)));
}

}  // namespace commands::level::config
