#pragma once

// What the leveling command handlers have in common: the ephemeral reply, the guards a handler
// runs before its work, the guild id parse, the table of the invoked sub-command's options, the
// mentions and the colour of their embeds.
//
// Every guard follows one rule: when it passes it sends nothing and returns true (or what it
// checked: the guild id, an option's value); when it fails it has already answered the interaction
// with its fixed text as an ephemeral reply and returns false (or nullopt), and the caller must
// return without sending anything else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace services {
struct Services;
}  // namespace services

namespace commands::level::shared {

inline constexpr std::string_view kTextNotInGuild = "This command can only be used in a server.";
inline constexpr std::string_view kTextNoPermission =
    "You don't have permission to manage leveling settings.";
inline constexpr std::string_view kTextServiceUnavailable = "Leveling service is not available.";
inline constexpr std::string_view kTextInvalidGuildID = "Invalid guild ID.";
inline constexpr std::string_view kTextSettingsLoadFailed = "Failed to load leveling settings.";
inline constexpr std::string_view kTextLevelingDisabled =
    "Leveling system is disabled on this server. Use /slvl toggle to enable it.";

/// The colour of the leveling embeds (0xF59E0B).
inline constexpr int kEmbedColour = 16096779;

/// Options of the invoked sub-command by name. The pointers refer into the interaction, so the
/// table must not outlive it.
using OptionMap = std::unordered_map<std::string, const discord::InteractionOption*>;

/// Answers with `text` as content and flags 64 (only the invoker sees it). A failed send is
/// discarded: nothing is logged or retried.
void RespondEphemeral(discord::Session& s, const discord::InteractionCreate& i,
                      std::string_view text);

/// Answers publicly with `embed` as the only content. A failed send is discarded like above.
void RespondEmbed(discord::Session& s, const discord::InteractionCreate& i, discord::Embed embed);

/// Passes when the interaction carries a guild id.
bool RequireGuild(discord::Session& s, const discord::InteractionCreate& i);

/// Passes when a member record is present and its permissions hold Manage Server (0x20); no other
/// bit counts.
bool RequireManageGuild(discord::Session& s, const discord::InteractionCreate& i);

/// Passes when services::Global and both of its services are present.
bool RequireLevelServices(discord::Session& s, const discord::InteractionCreate& i);

/// Passes when services::Global and its LevelSettings service are present.
bool RequireLevelSettingsService(discord::Session& s, const discord::InteractionCreate& i);

/// The guild id as a signed 64-bit integer, or nullopt after answering "Invalid guild ID."
/// (which is also the answer outside a guild).
std::optional<std::int64_t> ParseGuildID(discord::Session& s, const discord::InteractionCreate& i);

/// Runs RequireLevelSettingsService and ParseGuildID, then reads the guild's leveling switch from
/// the database (never cached). Passes only when the switch is on.
bool RequireLevelSystemEnabled(discord::Session& s, const discord::InteractionCreate& i);

/// What a /slvl sub-command that changes a guild's leveling works with once its guards passed:
/// the guild id and the one reading of services::Global that the guards checked.
struct ConfigAccess {
  std::int64_t guildID = 0;
  std::shared_ptr<services::Services> services;
};

/// The service a /slvl sub-command calls once its guards passed.
enum class Needs { kLevel, kLevelSettings };

/// The guards of a /slvl sub-command that changes a guild's leveling, in their fixed order:
/// RequireManageGuild, then RequireLevelSystemEnabled (settings service, guild id, switch), then
/// the service `needs` names ("Leveling service is not available." when it is missing). nullopt
/// once a guard answered; otherwise the services record holds the needed service.
std::optional<ConfigAccess> RequireConfigAccess(discord::Session& s,
                                                const discord::InteractionCreate& i, Needs needs);

/// The nested options of the first top-level option (the invoked sub-command), keyed by name; a
/// later option replaces an earlier one of the same name. Empty when the data has no option.
/// Never replies.
OptionMap SubcommandOptionMap(const discord::InteractionCreate& i);

/// A text option (string, user, channel or role id): its value, or nullopt when the option is
/// absent or its value is not text. The definitions rule out any other value type, so such an
/// option is handled like a missing one.
std::optional<std::string> TextOption(const OptionMap& options, const std::string& name);

/// An integer option: Discord sends a JSON number, which arrives as a double; it is truncated
/// toward zero and saturated at the ends of the int64 range (a plain cast would be undefined
/// beyond that range). nullopt when absent or not a number, handled like a missing option.
std::optional<std::int64_t> IntegerOption(const OptionMap& options, const std::string& name);

/// TextOption and IntegerOption for an option the definition marks required: the value, or
/// nullopt after answering "Missing <name> option." (absent, or of another type).
std::optional<std::string> RequireTextOption(discord::Session& s,
                                             const discord::InteractionCreate& i,
                                             const OptionMap& options, const std::string& name);
std::optional<std::int64_t> RequireIntegerOption(discord::Session& s,
                                                 const discord::InteractionCreate& i,
                                                 const OptionMap& options, const std::string& name);

/// "<@id>", "<#id>", "<@&id>".
std::string UserMention(std::string_view id);
std::string ChannelMention(std::string_view id);
std::string RoleMention(std::string_view id);

}  // namespace commands::level::shared
