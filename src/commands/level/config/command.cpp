/*
 * Defines the /slvl command as a tree of sub-commands and forwards each use to the handler of the
 * chosen one. The definition is built once, on first use, from two small helpers. The texts in it
 * are also keys: SlvlHandler compares the sub-command names, and the sub-command handlers look
 * their options up by name. Renaming one therefore means changing both sides.
 */
#include "commands/level/config/command.hpp"

#include <string>

#include "commands/definition.hpp"
#include "commands/level/config/set_channel.hpp"
#include "commands/level/config/set_level.hpp"
#include "commands/level/config/set_message.hpp"
#include "commands/level/config/set_reward.hpp"
#include "commands/level/config/toggle.hpp"
#include "commands/level/shared/shared.hpp"

namespace commands::level::config {
namespace {

discord::ApplicationCommandOption Option(int type, std::string name, std::string description,
                                         bool required) {
  discord::ApplicationCommandOption o;
  o.type = type;
  o.name = std::move(name);
  o.description = std::move(description);
  o.required = required;
  return o;
}

// A sub-command is itself an option whose nested options are its parameters. It is passed as not
// required because the flag has meaning only for parameters; with no options given, as for
// "toggle", the list stays empty.
discord::ApplicationCommandOption Subcommand(
    std::string name, std::string description,
    std::vector<discord::ApplicationCommandOption> options = {}) {
  auto o = Option(discord::kOptionSubCommand, std::move(name), std::move(description), false);
  o.options = std::move(options);
  return o;
}

discord::ApplicationCommand MakeSlvl() {
  discord::ApplicationCommand c = Definition("slvl", "Leveling System");
  c.options = {
      Subcommand("toggle", "Toggle the leveling system"),
      Subcommand("set", "Set the level of a user",
                 {Option(discord::kOptionUser, "user", "The user to set the level of", true),
                  Option(discord::kOptionInteger, "level", "The level to set the user to", true)}),
      Subcommand(
          "set-channel", "Set the level up channel",
          {Option(discord::kOptionChannel, "channel", "Channel for level-up messages", true)}),
      Subcommand("set-message", "Set the level up message",
                 {Option(discord::kOptionString, "message",
                         "Level-up message. Variables: {user}, {level}", true)}),
      Subcommand("set-reward", "Set role reward for a level",
                 {Option(discord::kOptionInteger, "level", "Level to reward", true),
                  Option(discord::kOptionRole, "role", "Role to grant", true)}),
  };
  return c;
}

}  // namespace

const discord::ApplicationCommand& Slvl() {
  static const discord::ApplicationCommand command = MakeSlvl();
  return command;
}

void SlvlHandler(discord::Session& s, const discord::InteractionCreate& i) {
  const auto& options = i.interaction.data.options;
  if (options.empty()) return;
  // Discord sends the chosen sub-command as the single top-level option, with its parameters
  // nested inside, so the first entry is enough to decide.
  const std::string& name = options.front().name;
  if (name == "toggle") {
    slvlToggleHandler(s, i);
  } else if (name == "set") {
    slvlSetLevelHandler(s, i);
  } else if (name == "set-channel") {
    slvlSetChannelHandler(s, i);
  } else if (name == "set-message") {
    slvlSetMessageHandler(s, i);
  } else if (name == "set-reward") {
    slvlSetRewardHandler(s, i);
  } else {
    // Reached when the name has no branch above, for instance when Discord still holds a
    // definition with a sub-command that this code does not handle.
    shared::RespondEphemeral(s, i, "Invalid subcommand.");
  }
}

}  // namespace commands::level::config
