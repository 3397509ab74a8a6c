#pragma once

#include <string>

#include "common/result.hpp"

namespace config {

/// The four settings of the process, none of them empty once LoadConfig succeeds.
struct Config {
  std::string BotToken;
  std::string AppID;
  std::string GuildID;
  std::string DBHost;  // a whole PostgreSQL connection string
};

/// Loads ./.env into the environment (the environment always wins), then reads BOT_TOKEN,
/// APP_ID, GUILD_ID and DB_HOST in that order; the first unset or empty one is an error.
common::Result<Config> LoadConfig();

}  // namespace config
