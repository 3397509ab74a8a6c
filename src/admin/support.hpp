#pragma once

// What every sub-command shares: its arguments, its configuration, its connection, the refusal
// while the bot is connected, and its one-line errors.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/admin_conn.hpp"

namespace admin {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

/// What the bot names its sessions unless DB_HOST names one.
inline constexpr const char* kBotApplicationName = "kovra-bot";
/// What the sub-commands name theirs, so that they are never taken for the bot.
inline constexpr const char* kAdminApplicationName = "kovra-bot admin";

/// A sub-command's arguments: options with a value, flags, and the rest (files).
struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> files;

  const std::string* Value(const std::string& name) const;
  bool Flag(const std::string& name) const { return flags.count(name) != 0; }
};

struct OptionRules {
  std::vector<std::string_view> with_value;
  std::vector<std::string_view> flags;
  bool files = false;
};

/// Parses "--name value", "--name=value" and flags; the error is a usage error's text.
common::Result<Args> ParseArgs(std::string command, const std::vector<std::string>& argv,
                               const OptionRules& rules);

/// A snowflake: a positive decimal id that fits 63 bits, without sign or leading zero.
std::optional<std::int64_t> ParseSnowflake(std::string_view text);

/// The option's value as a snowflake; the error is a usage error's text.
common::Result<std::optional<std::int64_t>> SnowflakeOption(const Args& args,
                                                            const std::string& name);

/// DB_HOST as the bot reads it: ./.env (when there is one) under the environment, which wins.
common::Result<std::string> LoadDBHost();

/// Loads DB_HOST and connects.
common::Result<std::unique_ptr<db::AdminConn>> Connect(std::string* db_host = nullptr);

/// An error unless --force when a session of the bot is connected to the same database.
common::Status RefuseWhileBotConnected(db::AdminConn& conn, const std::string& db_host, bool force);

/// Writes "kovra-bot COMMAND: message" as one line on standard error.
void PrintError(std::string_view command, std::string_view message);

/// One line on standard output.
void PrintLine(std::string_view text);

}  // namespace admin
