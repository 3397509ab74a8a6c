#include "commands/level/config/set_message.hpp"

#include <string>

#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "db/services/level/settings_provider.hpp"
#include "db/services/services.hpp"

namespace commands::level::config {

void slvlSetMessageHandler(discord::Session& s, const discord::InteractionCreate& i) {
  const auto access = shared::RequireConfigAccess(s, i, shared::Needs::kLevelSettings);
  if (!access) return;
  const auto options = shared::SubcommandOptionMap(i);
  auto text = shared::RequireTextOption(s, i, options, "message");
  if (!text) return;
  // The text is stored as given (no trimming, no length limit, no placeholder check); only an
  // empty one falls back to the default, so a guild never ends up announcing nothing.
  if (text->empty()) *text = services::level::kDefaultLevelUpMessage;
  if (!access->services->LevelSettings
           ->SetLevelUpMessage(common::Context::Background(), access->guildID, *text)
           .ok()) {
    shared::RespondEphemeral(s, i, "Failed to set level up message.");
    return;
  }
  shared::RespondEphemeral(s, i, "Level up message set.");
}

}  // namespace commands::level::config
