/*
 * Flips the leveling switch of a guild and reports the state that the service returned.
 */
#include "commands/level/config/toggle.hpp"

#include <string>

#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "db/services/services.hpp"

namespace commands::level::config {

void slvlToggleHandler(discord::Session& s, const discord::InteractionCreate& i) {
  // No leveling-enabled guard here: toggle is how leveling gets switched on in the first place.
  if (!shared::RequireManageGuild(s, i)) return;
  // Must come before the call through services::Global below, which uses the settings service
  // without a check of its own.
  if (!shared::RequireLevelSettingsService(s, i)) return;
  const auto guildID = shared::ParseGuildID(s, i);
  if (!guildID) return;
  auto state =
      services::Global->LevelSettings->ToggleLevelSystem(common::Context::Background(), *guildID);
  if (!state.ok()) {
    shared::RespondEphemeral(s, i, "Failed to toggle leveling system.");
    return;
  }
  // The wording follows the returned value, not a state read beforehand.
  shared::RespondEphemeral(
      s, i,
      std::string("Leveling system ") + (*state ? "enabled" : "disabled") + " for this server.");
}

}  // namespace commands::level::config
