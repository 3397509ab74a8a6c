#pragma once

#include <cstdint>
#include <optional>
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
  std::string GuildID;  // the first of GuildIDs: the guild whose shard owner registers commands
  std::string DBHost;   // a whole PostgreSQL connection string
  /// WEB_LEADERBOARD: the guilds whose leaderboard the HTTP listener may publish, in the order
  /// given, without repeats. Empty: no web leaderboard.
  std::vector<std::int64_t> WebLeaderboardGuilds = {};
  /// GUILD_ID as a list: the guilds where the commands are created, in the order given, without
  /// repeats. A value without a comma is the one id, exactly as written.
  std::vector<std::string> GuildIDs = {};
  /// COMMANDS=global: the commands are the application's global ones, registered with one bulk
  /// overwrite and kept at shutdown; otherwise (COMMANDS=guild, the default) guild commands.
  bool GlobalCommands = false;
};

/// Loads ./.env into the environment (the environment always wins), then reads BOT_TOKEN,
/// APP_ID, GUILD_ID and DB_HOST in that order; the first unset or empty one is an error. Then
/// WEB_LEADERBOARD, when set and not empty: a comma-separated list of guild ids (blanks around
/// the commas allowed); anything else, or the list without HTTP_ADDR to serve it, is an error
/// naming the variable. GUILD_ID with a comma is such a list too. COMMANDS, when set and not
/// empty, is "guild" or "global".
common::Result<Config> LoadConfig();

/// Parses a WEB_LEADERBOARD value (see LoadConfig): at least one id, each a positive decimal
/// snowflake without sign or leading zero; a repeat is dropped.
common::Result<std::vector<std::int64_t>> ParseGuildList(std::string_view text);

/// LoadConfig on a given .env text and environment: applies the text to env (env wins), then
/// reads the four variables from env.
common::Result<Config> LoadConfigFrom(std::string_view dotenv_text, dotenv::Environment& env);

/// Which Gateway shards this process runs. Optional: without SHARD_COUNT the session takes
/// Discord's recommended count and runs every shard itself.
struct ShardConfig {
  std::optional<int> count;  // SHARD_COUNT: the total over every process of the bot
  std::vector<int> ids;      // SHARD_IDS, ascending; every id below count when SHARD_IDS is unset
  /// SHARD_IDENTIFY_WINDOW_MS: the time per identify bucket; nullopt: Discord's 5 s. Only an
  /// emulator or a gateway proxy with rules of its own needs another.
  std::optional<int> identify_window_ms;
};

/// Reads SHARD_COUNT ("16"), SHARD_IDS ("0-15", "0,2,4", "0-3,8") and SHARD_IDENTIFY_WINDOW_MS.
/// Empty counts as unset.
/// SHARD_IDS without SHARD_COUNT, an id listed twice or one not below the count is an error.
common::Result<ShardConfig> LoadShardConfig(const dotenv::Environment& env);

/// The shard list of SHARD_IDS: comma-separated ids and inclusive ranges, ascending on return.
common::Result<std::vector<int>> ParseShardIDs(std::string_view text, int count);

}  // namespace config
