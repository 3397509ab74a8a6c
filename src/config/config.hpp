#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "config/dotenv.hpp"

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

/// LoadConfig on a given .env text and environment: applies the text to env (env wins), then
/// reads the four variables from env.
common::Result<Config> LoadConfigFrom(std::string_view dotenv_text, dotenv::Environment& env);

}  // namespace config
