/*
 * Writes one guild's levels to standard output, as CSV or as a JSON document that also holds its
 * settings and reward roles, in forms that the import command reads back. Export checks the
 * options, connects and opens a read-only snapshot, in which WriteJSON or WriteCSV then runs its
 * queries. Settings and rewards are gathered into strings, while members pass one line at a time
 * from a COPY through Members and Split, so memory does not grow with their number. Output begins
 * while the COPY is still running, so the exit status tells whether the document is complete.
 */
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "admin/commands.hpp"
#include "admin/support.hpp"

namespace admin {
namespace {

constexpr const char* kCommand = "export";

void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// An absent text becomes null and an empty one "", so the import can tell them apart. The replace
// handler turns bytes that are not UTF-8 into the replacement character, where the default handler
// would throw.
std::string JSONText(const std::optional<std::string>& text) {
  if (!text) return "null";
  return nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Ids go out as quoted strings because many JSON readers hold numbers as doubles, which are exact
// only up to 2^53; the import refuses larger bare numbers for that reason.
std::string IDText(const std::optional<std::int64_t>& id) {
  return id ? fmt::format("\"{}\"", *id) : "null";
}

// The settings object: the switch and template (null without a row) and the level-up channel.
common::Result<std::string> SettingsJSON(db::AdminConn& conn, std::int64_t guild) {
  // The one-row subselect stands left of both joins, so a guild with no settings still yields a
  // row of NULLs and at(0) exists.
  auto rows = conn.Query(
      "SELECT s.levelsys, s.message, u.levelup_channel_id FROM (SELECT $1::bigint AS g) x "
      "LEFT JOIN levelsettings s ON s.guild_id = x.g LEFT JOIN levelup u ON u.guild_id = x.g",
      {guild});
  if (!rows.ok()) return rows.error();
  const db::Row& row = rows->at(0);
  auto message = row.NullableText(1);
  auto channel = row.NullableInt64(2);
  if (!message.ok()) return message.error();
  if (!channel.ok()) return channel.error();
  std::string enabled = "null";
  // A null switch makes the import leave the levelsettings row alone.
  if (!row.IsNull(0)) {
    auto on = row.Bool(0);
    if (!on.ok()) return on.error();
    enabled = *on ? "true" : "false";
  }
  return fmt::format(R"({{"enabled": {}, "message": {}, "levelup_channel_id": {}}})", enabled,
                     JSONText(*message), IDText(*channel));
}

// The elements come back indented but without commas; WriteJSON joins them. The order by level
// keeps repeated exports comparable.
common::Result<std::vector<std::string>> RewardsJSON(db::AdminConn& conn, std::int64_t guild) {
  auto rows = conn.Query(
      "SELECT levelreq, role FROM levelrewards WHERE guild_id = $1 ORDER BY levelreq", {guild});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  for (const db::Row& row : *rows) {
    auto level = row.Int64(0);
    auto role = row.NullableInt64(1);
    if (!level.ok()) return level.error();
    if (!role.ok()) return role.error();
    out.push_back(fmt::format(R"(    {{"level": {}, "role_id": {}}})", *level, IDText(*role)));
  }
  return out;
}

// The guild's members, by user id, each line "user\tlevel\txp" handed to `line`.
common::Status Members(db::AdminConn& conn, std::int64_t guild, const db::CopyLineSink& line) {
  // COPY takes no bound parameters, so the guild is formatted into the statement; being an
  // integer, it can add only digits and a sign.
  return conn.CopyOut(fmt::format("COPY (SELECT user_id, level, xp FROM levels WHERE guild = {} "
                                  "ORDER BY user_id) TO STDOUT",
                                  guild),
                      line);
}

struct Member {
  std::string_view user, level, xp;
};

// The views point into `line`, so a Member may be used only while that line lives, inside the sink
// call. For "42\t7\t130" the tabs are at 2 and 4, giving "42", "7" and "130".
Member Split(std::string_view line) {
  const std::size_t a = line.find('\t');
  const std::size_t b = line.find('\t', a + 1);
  return {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
}

common::Status WriteJSON(db::AdminConn& conn, std::int64_t guild) {
  // Both queries finish before the first output, so their failure leaves standard output empty,
  // and before the COPY, which occupies the connection until it ends.
  auto settings = SettingsJSON(conn, guild);
  if (!settings.ok()) return settings.error();
  auto rewards = RewardsJSON(conn, guild);
  if (!rewards.ok()) return rewards.error();
  // kovra_bot_export must stay the first key: the JSON reader recognises this bot's export only by
  // that, and reads the later keys accordingly.
  Out(
      fmt::format("{{\n  \"kovra_bot_export\": 1,\n  \"guild_id\": \"{}\",\n  \"settings\": {},\n"
                  "  \"rewards\": [{}{}{}],\n  \"member_levels\": [",
                  guild, *settings, rewards->empty() ? "" : "\n", fmt::join(*rewards, ",\n"),
                  rewards->empty() ? "" : "\n  "));
  // Each member writes the separator before itself, as the last one is not known in advance.
  // Without members the list closes as [].
  bool first = true;
  auto st = Members(conn, guild, [&](std::string_view line) -> common::Status {
    const Member m = Split(line);
    Out(fmt::format(R"({}    {{"user_id": "{}", "level": {}, "xp": {}}})", first ? "\n" : ",\n",
                    m.user, m.level, m.xp));
    first = false;
    return {};
  });
  if (!st.ok()) return st;
  Out(first ? "]\n}\n" : "\n  ]\n}\n");
  return {};
}

common::Status WriteCSV(db::AdminConn& conn, std::int64_t guild) {
  // The name level_xp, rather than xp, is what makes the CSV import treat the file as this bot's
  // own export.
  Out("user_id,level,level_xp\n");
  return Members(conn, guild, [](std::string_view line) -> common::Status {
    const Member m = Split(line);
    Out(fmt::format("{},{},{}\n", m.user, m.level, m.xp));
    return {};
  });
}

}  // namespace

int Export(const std::vector<std::string>& argv) {
  auto args = ParseArgs(kCommand, argv, {{"guild", "format"}, {}});
  // The comma operator prints the error first and then yields the exit status as the returned
  // value.
  if (!args.ok()) return PrintError(kCommand, args.error().message()), kExitUsage;
  auto guild = SnowflakeOption(*args, "guild");
  if (!guild.ok()) return PrintError(kCommand, guild.error().message()), kExitUsage;
  if (!*guild) return PrintError(kCommand, "needs --guild ID"), kExitUsage;
  const std::string format = args->Value("format") ? *args->Value("format") : "json";
  if (format != "json" && format != "csv") {
    return PrintError(kCommand, "--format is json or csv, not \"" + format + "\""), kExitUsage;
  }
  auto conn = Connect();
  if (!conn.ok()) return PrintError(kCommand, conn.error().message()), kExitFailed;
  // One snapshot: members, settings and rewards as they were at one moment.
  auto st = (*conn)->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  // A failed step skips the rest through st. The transaction only reads, so leaving it without
  // COMMIT loses nothing.
  if (st.ok()) st = format == "json" ? WriteJSON(**conn, **guild) : WriteCSV(**conn, **guild);
  if (st.ok()) st = (*conn)->Exec("COMMIT");
  if (!st.ok()) return PrintError(kCommand, st.error().message()), kExitFailed;
  return kExitOK;
}

}  // namespace admin
