#include "commands/level/config/set_level.hpp"

#include <fmt/format.h>

#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "common/int64.hpp"
#include "db/services/services.hpp"

namespace commands::level::config {

void slvlSetLevelHandler(discord::Session& s, const discord::InteractionCreate& i) {
  const auto access = shared::RequireConfigAccess(s, i, shared::Needs::kLevel);
  if (!access) return;
  const auto options = shared::SubcommandOptionMap(i);
  const auto userID = shared::RequireTextOption(s, i, options, "user");
  if (!userID) return;
  const auto level = shared::RequireIntegerOption(s, i, options, "level");
  if (!level) return;
  // Resolution never leaves us without a record: a failed lookup gives one with only the id
  // (bot flag false), so such a user is set like any other.
  const discord::User user = s.ResolveUser(*userID);
  if (user.bot) {
    shared::RespondEphemeral(s, i, "You can't set a bot's level.");
    return;
  }
  const auto parsedUserID = common::ParseInt64(user.id);
  if (!parsedUserID) {
    shared::RespondEphemeral(s, i, "Invalid user ID.");
    return;
  }
  if (!access->services->Level
           ->SetLevel(common::Context::Background(), access->guildID, *parsedUserID, *level)
           .ok()) {
    shared::RespondEphemeral(s, i, "Failed to set level.");
    return;
  }
  shared::RespondEphemeral(
      s, i, fmt::format("Level set to {} for {}.", *level, shared::UserMention(user.id)));
}

}  // namespace commands::level::config
