/*
 * Deletes one user's levels, in one guild or in every guild, or one guild's levels, settings and
 * rewards, within a single transaction. Forget validates the options, connects, asks
 * RefuseWhileBotConnected whether it may go on, and then chooses ForgetUser or ForgetGuild. Both
 * run their statements through Deleted, whose row counts make up the summary. The summary is
 * printed only after COMMIT succeeded, so a printed line means the rows are gone.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "admin/commands.hpp"
#include "admin/support.hpp"

namespace admin {
namespace {

constexpr const char* kCommand = "forget";

// Runs a DELETE and returns how many rows it removed.
common::Result<std::int64_t> Deleted(db::AdminConn& conn, const std::string& delete_sql,
                                     const std::vector<db::Value>& params) {
  // Counting the RETURNING rows in an outer SELECT gives exactly one row, 0 when nothing matched,
  // so at(0) exists. The given DELETE must therefore carry no RETURNING clause or semicolon of its
  // own.
  auto rows =
      conn.Query("WITH d AS (" + delete_sql + " RETURNING 1) SELECT count(*) FROM d", params);
  if (!rows.ok()) return rows.error();
  return rows->at(0).Int64(0);
}

common::Result<std::string> ForgetUser(db::AdminConn& conn, std::int64_t user,
                                       std::optional<std::int64_t> guild) {
  auto n =
      guild ? Deleted(conn, "DELETE FROM levels WHERE user_id = $1 AND guild = $2", {user, *guild})
            : Deleted(conn, "DELETE FROM levels WHERE user_id = $1", {user});
  if (!n.ok()) return n.error();
  return fmt::format("deleted user {} {}: {} row(s) of levels", user,
                     guild ? fmt::format("in guild {}", *guild) : "in every guild", *n);
}

common::Result<std::string> ForgetGuild(db::AdminConn& conn, std::int64_t guild) {
  // Table and column names cannot be bound as parameters, so they are formatted in from these
  // constants, while the guild id stays a parameter. levels calls its column guild, the others
  // guild_id.
  static constexpr std::pair<const char*, const char*> kTables[] = {
      {"levels", "guild"},
      {"levelsettings", "guild_id"},
      {"levelup", "guild_id"},
      {"levelrewards", "guild_id"},
  };
  std::vector<std::string> counts;
  for (const auto& [table, column] : kTables) {
    auto n = Deleted(conn, fmt::format("DELETE FROM {} WHERE {} = $1", table, column), {guild});
    if (!n.ok()) return n.error();
    counts.push_back(fmt::format("{} {}", table, *n));
  }
  // A schedule of the guild's deletion goes too (named only when there was one); a database made
  // before that table has none.
  auto has_left = conn.Query("SELECT to_regclass('leftguilds') IS NOT NULL");
  if (!has_left.ok()) return has_left.error();
  // to_regclass yields NULL for an unknown table instead of an error. Simply trying the DELETE
  // would not do: a failed statement aborts the whole transaction, and with it the deletes above.
  if (has_left->at(0).Bool(0).ok() && *has_left->at(0).Bool(0)) {
    auto n = Deleted(conn, "DELETE FROM leftguilds WHERE guild_id = $1", {guild});
    if (!n.ok()) return n.error();
    if (*n > 0) counts.push_back(fmt::format("leftguilds {}", *n));
  }
  return fmt::format("deleted guild {}: {} row(s)", guild, fmt::join(counts, ", "));
}

}  // namespace

int Forget(const std::vector<std::string>& argv) {
  auto args = ParseArgs(kCommand, argv, {{"user", "guild"}, {"force"}});
  if (!args.ok()) return PrintError(kCommand, args.error().message()), kExitUsage;
  auto user = SnowflakeOption(*args, "user");
  auto guild = SnowflakeOption(*args, "guild");
  if (!user.ok()) return PrintError(kCommand, user.error().message()), kExitUsage;
  if (!guild.ok()) return PrintError(kCommand, guild.error().message()), kExitUsage;
  if (!*user && !*guild) return PrintError(kCommand, "needs --user ID or --guild ID"), kExitUsage;

  std::string db_host;
  auto conn = Connect(&db_host);
  if (!conn.ok()) return PrintError(kCommand, conn.error().message()), kExitFailed;
  // Comes before BEGIN, so a refusal leaves nothing to undo. It needs the host name that Connect
  // filled in.
  if (auto st = RefuseWhileBotConnected(**conn, db_host, args->Flag("force")); !st.ok()) {
    return PrintError(kCommand, st.error().message()), kExitFailed;
  }
  if (auto st = (*conn)->Exec("BEGIN"); !st.ok()) {
    return PrintError(kCommand, st.error().message()), kExitFailed;
  }
  // A given user takes precedence: --user 5 --guild 9 deletes only user 5's row in guild 9, not
  // the guild. Without a user, the check above guarantees that the guild is set.
  auto summary = *user ? ForgetUser(**conn, **user, *guild) : ForgetGuild(**conn, **guild);
  // Returning without COMMIT drops the deletes already made, so a guild is not left half deleted.
  if (!summary.ok()) return PrintError(kCommand, summary.error().message()), kExitFailed;
  if (auto st = (*conn)->Exec("COMMIT"); !st.ok()) {
    return PrintError(kCommand, st.error().message()), kExitFailed;
  }
  PrintLine(*summary);
  return kExitOK;
}

}  // namespace admin
