/*
 * Holds the replies, guards and option readers that the leveling handlers share. A handler chains
 * guards and stops at the first that fails, since that guard has used up the interaction's one
 * answer. RequireConfigAccess bundles the chain for commands that change settings and hands back
 * the services record it checked. Option reading is separate: SubcommandOptionMap builds a table
 * once, and the readers look names up in it, replying only in their Require forms.
 */
#include "commands/level/shared/shared.hpp"

#include <string>
#include <utility>

#include "common/context.hpp"
#include "common/int64.hpp"
#include "db/services/services.hpp"

namespace commands::level::shared {
namespace {

// RequireLevelSystemEnabled against one reading of services::Global: the settings service, the
// guild id, then the switch. The guild id once all three passed.
std::optional<std::int64_t> LevelSystemEnabledIn(discord::Session& s,
                                                 const discord::InteractionCreate& i,
                                                 const std::shared_ptr<services::Services>& g) {
  // Tested before the guild id, so a missing service is the answer even when the id is malformed
  // too.
  if (!g || !g->LevelSettings) {
    RespondEphemeral(s, i, kTextServiceUnavailable);
    return std::nullopt;
  }
  const auto guildID = ParseGuildID(s, i);
  // ParseGuildID has already replied; a second reply here would answer the same interaction twice.
  if (!guildID) return std::nullopt;
  // The result has two layers: ok() tells whether the read worked, and the value is the switch
  // itself. A failed read therefore refuses with its own text and is not mistaken for a disabled
  // system.
  auto enabled = g->LevelSettings->IsLevelSystemEnabled(common::Context::Background(), *guildID);
  if (!enabled.ok()) {
    RespondEphemeral(s, i, kTextSettingsLoadFailed);
    return std::nullopt;
  }
  if (!*enabled) {
    RespondEphemeral(s, i, kTextLevelingDisabled);
    return std::nullopt;
  }
  return guildID;
}

}  // namespace

void RespondEphemeral(discord::Session& s, const discord::InteractionCreate& i,
                      std::string_view text) {
  discord::InteractionResponse response;
  response.type = discord::kResponseChannelMessageWithSource;
  response.data.content = std::string(text);
  response.data.flags = discord::kMessageFlagEphemeral;
  // The outcome is deliberately dropped: the user either sees the answer or Discord shows its own
  // "did not respond", and retrying an interaction answer could deliver it twice.
  (void)s.RespondInteraction(i.interaction, response);
}

void RespondEmbed(discord::Session& s, const discord::InteractionCreate& i, discord::Embed embed) {
  discord::InteractionResponse response;
  response.type = discord::kResponseChannelMessageWithSource;
  response.data.embeds.push_back(std::move(embed));
  (void)s.RespondInteraction(i.interaction, response);
}

bool RequireGuild(discord::Session& s, const discord::InteractionCreate& i) {
  if (!i.interaction.guild_id.empty()) return true;
  RespondEphemeral(s, i, kTextNotInGuild);
  return false;
}

bool RequireManageGuild(discord::Session& s, const discord::InteractionCreate& i) {
  const auto& member = i.interaction.member;
  // Both the member and its permissions are optional, so each is tested before it is read; an
  // absent one counts as no permission. With permissions 0x28, the mask 0x20 leaves 0x20 and
  // passes; with 0x08 it leaves 0 and is refused.
  if (member && member->permissions &&
      (*member->permissions & discord::kPermissionManageGuild) != 0) {
    return true;
  }
  RespondEphemeral(s, i, kTextNoPermission);
  return false;
}

bool RequireLevelServices(discord::Session& s, const discord::InteractionCreate& i) {
  // One local reading serves all three tests, so they speak of the same record.
  const auto g = services::Global;
  if (g && g->Level && g->LevelSettings) return true;
  RespondEphemeral(s, i, kTextServiceUnavailable);
  return false;
}

bool RequireLevelSettingsService(discord::Session& s, const discord::InteractionCreate& i) {
  const auto g = services::Global;
  if (g && g->LevelSettings) return true;
  RespondEphemeral(s, i, kTextServiceUnavailable);
  return false;
}

std::optional<std::int64_t> ParseGuildID(discord::Session& s, const discord::InteractionCreate& i) {
  // An empty guild id fails the parse as well, so this also covers calls made without
  // RequireGuild.
  if (auto id = common::ParseInt64(i.interaction.guild_id)) return id;
  RespondEphemeral(s, i, kTextInvalidGuildID);
  return std::nullopt;
}

bool RequireLevelSystemEnabled(discord::Session& s, const discord::InteractionCreate& i) {
  return LevelSystemEnabledIn(s, i, services::Global).has_value();
}

std::optional<ConfigAccess> RequireConfigAccess(discord::Session& s,
                                                const discord::InteractionCreate& i, Needs needs) {
  // Permission comes first, so a member without it is refused before the database is read and
  // learns nothing about the switch.
  if (!RequireManageGuild(s, i)) return std::nullopt;
  // This shared pointer keeps the checked record alive until the command is done, even if the
  // global is replaced meanwhile. The later steps must use it and not read the global again.
  std::shared_ptr<services::Services> g = services::Global;
  const auto guildID = LevelSystemEnabledIn(s, i, g);
  if (!guildID) return std::nullopt;
  // The switch guard already proved the settings service present.
  if (needs == Needs::kLevel && !g->Level) {
    RespondEphemeral(s, i, kTextServiceUnavailable);
    return std::nullopt;
  }
  return ConfigAccess{*guildID, std::move(g)};
}

OptionMap SubcommandOptionMap(const discord::InteractionCreate& i) {
  const auto& top = i.interaction.data.options;
  // front() on an empty vector is undefined, so this test has to stay ahead of it.
  if (top.empty()) return {};
  const auto& nested = top.front().options;
  OptionMap table;
  table.reserve(nested.size());
  // The table stores addresses of elements inside the interaction, which is why the loop variable
  // is a reference: a copy would leave dangling pointers.
  for (const auto& option : nested) table.insert_or_assign(option.name, &option);
  return table;
}

std::optional<std::string> TextOption(const OptionMap& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  // get_if gives null when the variant holds another type, where std::get would throw.
  if (const auto* text = std::get_if<std::string>(&it->second->value)) return *text;
  return std::nullopt;
}

std::optional<std::int64_t> IntegerOption(const OptionMap& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  if (const auto* number = std::get_if<double>(&it->second->value)) {
    // For example, 7.9 becomes 7 and -7.9 becomes -7.
    return common::TruncateToInt64(*number);
  }
  return std::nullopt;
}

std::optional<std::string> RequireTextOption(discord::Session& s,
                                             const discord::InteractionCreate& i,
                                             const OptionMap& options, const std::string& name) {
  auto value = TextOption(options, name);
  // This tests presence, not content: an empty string that was sent passes and is returned.
  if (!value) RespondEphemeral(s, i, "Missing " + name + " option.");
  return value;
}

std::optional<std::int64_t> RequireIntegerOption(discord::Session& s,
                                                 const discord::InteractionCreate& i,
                                                 const OptionMap& options,
                                                 const std::string& name) {
  const auto value = IntegerOption(options, name);
  // A value of 0 is present and passes; only an empty optional draws the reply.
  if (!value) RespondEphemeral(s, i, "Missing " + name + " option.");
  return value;
}

// The mention helpers only wrap the id and do not check it: RoleMention("123") gives "<@&123>".
std::string UserMention(std::string_view id) { return "<@" + std::string(id) + ">"; }
std::string ChannelMention(std::string_view id) { return "<#" + std::string(id) + ">"; }
std::string RoleMention(std::string_view id) { return "<@&" + std::string(id) + ">"; }

}  // namespace commands::level::shared
