/*
 * Stores the channel for a guild's level-up messages. The access guard runs first and yields the
 * guild id and the services; after it, each step returns early on failure, so nothing is written
 * unless the channel id parsed as an integer.
 */
#include "commands/level/config/set_channel.hpp"

#include <fmt/format.h>

#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "common/int64.hpp"
#include "db/services/services.hpp"

namespace commands::level::config {

void slvlSetChannelHandler(discord::Session& s, const discord::InteractionCreate& i) {
  const auto access = shared::RequireConfigAccess(s, i, shared::Needs::kLevelSettings);
  if (!access) return;
  const auto options = shared::SubcommandOptionMap(i);
  const auto channelID = shared::RequireTextOption(s, i, options, "channel");
  if (!channelID) return;
  // Whatever channel the option names is stored; its kind and guild are not checked.
  const discord::Channel channel = s.ResolveChannel(*channelID);
  // The number goes to the store while the reply mentions the text form, and both come from the
  // resolved channel's id.
  const auto parsedChannelID = common::ParseInt64(channel.id);
  if (!parsedChannelID) {
    shared::RespondEphemeral(s, i, "Invalid channel ID.");
    return;
  }
  if (!access->services->LevelSettings
           ->SetLevelUpChannel(common::Context::Background(), access->guildID, *parsedChannelID)
           .ok()) {
    shared::RespondEphemeral(s, i, "Failed to set level up channel.");
    return;
  }
  shared::RespondEphemeral(
      s, i, fmt::format("Level up channel set to {}.", shared::ChannelMention(channel.id)));
}

}  // namespace commands::level::config
