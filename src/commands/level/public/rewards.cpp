/*
 * Builds the public embed that lists a guild's level rewards. The handler first runs the shared
 * guards, each of which has already replied when it fails, then loads the rewards and turns each
 * into one embed field. Every path sends at most one answer, because each refusal, error or empty
 * list returns at once.
 */
#include "commands/level/public/rewards.hpp"

#include <fmt/format.h>

#include <string>

#include "commands/definition.hpp"
#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "db/services/services.hpp"

namespace commands::level::public_ {
namespace {

constexpr std::int64_t kRewardsLimit = 25;  // Discord's cap on fields per embed

}  // namespace

const discord::ApplicationCommand& Rewards() {
  static const discord::ApplicationCommand command =
      Definition("rewards", "View level rewards in this server");
  return command;
}

void RewardsHandler(discord::Session& s, const discord::InteractionCreate& i) {
  if (!shared::RequireGuild(s, i)) return;
  if (!shared::RequireLevelSettingsService(s, i)) return;
  if (!shared::RequireLevelSystemEnabled(s, i)) return;
  // The switch guard parsed this id too but returns only a bool, so it is parsed again here.
  const auto guildID = shared::ParseGuildID(s, i);
  if (!guildID) return;
  auto rewards = services::Global->LevelSettings->ListRoleRewards(common::Context::Background(),
                                                                  *guildID, kRewardsLimit);
  if (!rewards.ok()) {
    shared::RespondEphemeral(s, i, "Failed to load rewards.");
    return;
  }
  if (rewards->empty()) {
    shared::RespondEphemeral(s, i, "No rewards configured yet.");
    return;
  }

  discord::Embed embed;
  embed.title = "Level Rewards";
  embed.description = "Roles granted when you reach a level.";
  embed.color = shared::kEmbedColour;
  // The loop keeps no count of its own; the limit passed to the query is what bounds the fields.
  for (const auto& reward : *rewards) {
    // Listed by the stored role id, whether or not the role still exists on Discord.
    embed.fields.push_back({fmt::format("Level {}", reward.Level),
                            shared::RoleMention(std::to_string(reward.RoleID)), true});
  }

  shared::RespondEmbed(s, i, std::move(embed));
}

}  // namespace commands::level::public_
