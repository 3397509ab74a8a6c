#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/services/services.hpp"
#include "discord/session.hpp"
#include "discord/types.hpp"

namespace bot {

/// The bot's one connection to Discord and the commands it registered.
class Bot {
 public:
  std::unique_ptr<discord::Session> Session;
  std::string AppID;
  std::string GuildID;  // the first of GuildIDs, whose shard's process registers the commands
  /// The guilds where the commands are created, one by one in each, and deleted at Close.
  std::vector<std::string> GuildIDs;
  /// When set (before Start), the commands are the application's global ones instead: written
  /// with one bulk overwrite by the process that runs shard 0, and left in place at Close.
  bool GlobalCommands = false;
  std::vector<const discord::ApplicationCommand*> Commands;
  std::shared_ptr<services::Services> Services;
  /// When set (before Start), called with every message author and interaction user the
  /// handlers see, on the handler's thread; it must be quick.
  std::function<void(const discord::User&)> OnUserSeen;

  /// Opens the Gateway, creates the commands one by one, then attaches the two handlers.
  common::Status Start();
  /// How long an orderly shutdown may take in all: well under the 90 s a service manager
  /// allows between its stop signal and SIGKILL.
  static constexpr std::chrono::seconds kShutdownBudget{30};

  /// Close within kShutdownBudget from now.
  common::Status Close();
  /// Stops taking events and lets the handler tasks already queued or running finish, then
  /// deletes the registered commands one by one and closes the Gateway with 1000, all by
  /// `deadline`: the first two fifths of the time left go to the handlers, and no REST call
  /// (of a handler or a deletion) runs past three fifths, which leaves the rest for the close.
  common::Status Close(std::chrono::steady_clock::time_point deadline);

  const std::vector<discord::ApplicationCommand>& registeredCommands() const {
    return registeredCommands_;
  }

 private:
  // Creates the commands in every guild; does nothing unless this process runs GuildID's shard.
  void RegisterGuildCommands();
  // Overwrites the global commands with Commands; does nothing unless this process runs shard 0.
  void RegisterGlobalCommands();
  void AttachHandlers();

  std::vector<discord::ApplicationCommand> registeredCommands_;
  std::vector<std::string> registeredGuilds_;  // the guild of each registered command
};

/// Prepares the session without contacting Discord.
common::Result<std::unique_ptr<Bot>> NewBot(
    const std::string& token, const std::string& appID, const std::string& guildID,
    std::vector<const discord::ApplicationCommand*> commands,
    std::shared_ptr<services::Services> services, discord::SessionOptions options = {});
/// The same for several guilds (at least one).
common::Result<std::unique_ptr<Bot>> NewBot(
    const std::string& token, const std::string& appID, std::vector<std::string> guildIDs,
    std::vector<const discord::ApplicationCommand*> commands,
    std::shared_ptr<services::Services> services, discord::SessionOptions options = {});

}  // namespace bot
