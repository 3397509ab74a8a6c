#pragma once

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
  std::string GuildID;
  std::vector<const discord::ApplicationCommand*> Commands;
  std::shared_ptr<services::Services> Services;

  /// Opens the Gateway, creates the commands one by one, then attaches the two handlers.
  common::Status Start();
  /// Deletes the registered commands one by one and closes the Gateway with 1000.
  common::Status Close();

  const std::vector<discord::ApplicationCommand>& registeredCommands() const {
    return registeredCommands_;
  }

 private:
  std::vector<discord::ApplicationCommand> registeredCommands_;
};

/// Prepares the session without contacting Discord.
common::Result<std::unique_ptr<Bot>> NewBot(
    const std::string& token, const std::string& appID, const std::string& guildID,
    std::vector<const discord::ApplicationCommand*> commands,
    std::shared_ptr<services::Services> services, discord::SessionOptions options = {});

}  // namespace bot
