/*
 * Describes the bot's tables twice, as SQL text that creates them and as column lists that init-db
 * compares with the database. The two must change together: if they differ, a later init-db
 * refuses the tables an earlier one created. CheckTables looks only for the tables' existence, not
 * their columns.
 */
#include "admin/schema.hpp"

#include <string>

#include "db/db.hpp"

// Both symbols are defined outside C++, hence the C linkage; the second marks the position just
// past the text.
extern "C" const char kovra_schema_sql[];
extern "C" const char kovra_schema_sql_end[];

namespace admin {
namespace {

constexpr ColumnShape kLevels[] = {
    {"guild", "bigint"}, {"user_id", "bigint"}, {"level", "bigint"}, {"xp", "bigint"}};
constexpr ColumnShape kLevelSettings[] = {
    {"guild_id", "bigint"}, {"levelsys", "boolean"}, {"message", "text"}};
constexpr ColumnShape kLevelUp[] = {{"guild_id", "bigint"}, {"levelup_channel_id", "bigint"}};
constexpr ColumnShape kLevelRewards[] = {
    {"guild_id", "bigint"}, {"levelreq", "bigint"}, {"role", "bigint"}};

// Types are spelled as PostgreSQL's format_type writes them, since the comparison is by text:
// "timestamptz" would not match.
constexpr ColumnShape kLeftGuilds[] = {{"guild_id", "bigint"},
                                       {"left_at", "timestamp with time zone"}};

// leftguilds must stay last, because BotTables takes the first four.
constexpr TableShape kTables[] = {
    {"levels", kLevels},         {"levelsettings", kLevelSettings},
    {"levelup", kLevelUp},       {"levelrewards", kLevelRewards},
    {"leftguilds", kLeftGuilds},
};

// The missing ones among the bot's tables, first in schema order; to_regclass follows the
// search path as every statement of the bot does.
constexpr db::Statement kMissingTables{
    "admin_missing_tables",
    "SELECT t FROM unnest(string_to_array($1, ',')) WITH ORDINALITY AS u(t, n) "
    "WHERE to_regclass(t) IS NULL ORDER BY n"};

}  // namespace

std::string_view SchemaSQL() {
  return std::string_view(kovra_schema_sql,
                          static_cast<std::size_t>(kovra_schema_sql_end - kovra_schema_sql));
}

std::span<const TableShape> AllTables() { return kTables; }

std::span<const TableShape> BotTables() { return AllTables().first(4); }

common::Status CheckTables(db::Pool& pool, bool left_guilds) {
  std::string names;
  for (const TableShape& t : left_guilds ? AllTables() : BotTables()) {
    if (!names.empty()) names += ',';
    // The names travel as one parameter, such as "levels,levelsettings", which the query splits at
    // the commas.
    names += t.name;
  }
  auto rows = pool.Query(common::Context::Background(), kMissingTables, {names});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return {};
  // Only the first missing table is named; one init-db run creates them all.
  auto name = rows->front().Text(0);
  if (!name.ok()) return name.error();
  return common::Error("table " + *name +
                       " does not exist: create the tables with \"kovra-bot init-db\"");
}

}  // namespace admin
