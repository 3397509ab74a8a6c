#include "commands/level/config/set_message.hpp"

#include <string>

#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "db/services/services.hpp"

namespace commands::level::config {

void slvlSetMessageHandler(discord::Session& s, const discord::InteractionCreate& i) {
  if (!shared::RequireManageGuild(s, i)) return;
  if (!shared::RequireLevelSystemEnabled(s, i)) return;
  if (!shared::RequireLevelSettingsService(s, i)) return;
  auto [guildID, ok] = shared::ParseGuildID(s, i);
  if (!ok) return;
  const auto options = shared::SubcommandOptionMap(i);
  auto text = shared::TextOption(options, "message");
  if (!text) {
    shared::RespondEphemeral(s, i, "Missing message option.");
    return;
  }
  // The text is stored as given (no trimming, no length limit, no placeholder check); only an
  // empty one falls back to the default, so a guild never ends up announcing nothing.
  if (text->empty()) *text = settingsrepo::kDefaultLevelUpMessage;
  if (!services::Global->LevelSettings
           ->SetLevelUpMessage(common::Context::Background(), guildID, *text)
           .ok()) {
    shared::RespondEphemeral(s, i, "Failed to set level up message.");
    return;
  }
  shared::RespondEphemeral(s, i, "Level up message set.");
}

}  // namespace commands::level::config
