#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/dotenv.hpp"

namespace config {

/// The four settings of the process, none of them empty once LoadConfig succeeds, and the
/// optional ones.
struct Config {
  std::string BotToken;
  std::string AppID;
  std::string GuildID;
  std::string DBHost;  // a whole PostgreSQL connection string
  /// WEB_LEADERBOARD: the guilds whose leaderboard the HTTP listener may publish, in the order
  /// given, without repeats. Empty: no web leaderboard.
  std::vector<std::int64_t> WebLeaderboardGuilds = {};
};

/// Loads ./.env into the environment (the environment always wins), then reads BOT_TOKEN,
/// APP_ID, GUILD_ID and DB_HOST in that order; the first unset or empty one is an error. Then
/// WEB_LEADERBOARD, when set and not empty: a comma-separated list of guild ids (blanks around
/// the commas allowed); anything else, or the list without HTTP_ADDR to serve it, is an error
/// naming the variable.
common::Result<Config> LoadConfig();

/// Parses a WEB_LEADERBOARD value (see LoadConfig): at least one id, each a positive decimal
/// snowflake without sign or leading zero; a repeat is dropped.
common::Result<std::vector<std::int64_t>> ParseGuildList(std::string_view text);

/// LoadConfig on a given .env text and environment: applies the text to env (env wins), then
/// reads the four variables from env.
common::Result<Config> LoadConfigFrom(std::string_view dotenv_text, dotenv::Environment& env);

}  // namespace config
