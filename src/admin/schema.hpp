#pragma once

// The tables of the build: the schema text `init-db` applies and the columns each table must
// have, which the bot checks at start and `init-db` compares an existing table with.

#include <span>
#include <string_view>

#include "common/result.hpp"

namespace db {
class Pool;
}

namespace admin {

struct ColumnShape {
  std::string_view name;
  std::string_view type;  // as the server's format_type() writes it
};

struct TableShape {
  std::string_view name;
  std::span<const ColumnShape> columns;
};

/// db/schema.sql as it was when the binary was built.
std::string_view SchemaSQL();

/// Every table of the schema, in its order: the bot's four, then leftguilds.
std::span<const TableShape> AllTables();
/// The four tables every bot needs.
std::span<const TableShape> BotTables();

/// Checks, with one query, that every table the bot needs exists (as the connection's search
/// path finds it), leftguilds too when `left_guilds`; the error names the first missing one and
/// how to create it.
common::Status CheckTables(db::Pool& pool, bool left_guilds = false);

}  // namespace admin
