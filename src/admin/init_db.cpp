/*
 * Creates the bot's tables inside one transaction and reports which were new. InitDB takes an
 * advisory lock, has SurveyTables compare each table in the database with its expected shape, and
 * runs the schema only when no existing table differs. Each failure returns before a successful
 * COMMIT, so a run creates everything or nothing.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "admin/commands.hpp"
#include "admin/schema.hpp"
#include "admin/support.hpp"

namespace admin {
namespace {

constexpr const char* kCommand = "init-db";

// The columns of the table as "name type", in their order; an empty list when the table does
// not exist.
common::Result<std::vector<std::string>> ColumnsOf(db::AdminConn& conn, std::string_view table) {
  // to_regclass gives NULL for an unknown table, so the query then finds no rows instead of
  // failing. System columns (attnum below 1) and dropped ones are left out, as they would spoil
  // the comparison.
  auto rows = conn.Query(
      "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
      "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped "
      "ORDER BY a.attnum",
      {std::string(table)});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  for (const db::Row& row : *rows) {
    auto name = row.Text(0);
    auto type = row.Text(1);
    if (!name.ok()) return name.error();
    if (!type.ok()) return type.error();
    out.push_back(*name + " " + *type);
  }
  return out;
}

// Builds the same "name type" texts as ColumnsOf, such as "guild bigint", so that comparing the
// two lists checks names, types and order at once.
std::vector<std::string> Expected(const TableShape& table) {
  std::vector<std::string> out;
  for (const ColumnShape& c : table.columns) {
    out.push_back(std::string(c.name) + " " + std::string(c.type));
  }
  return out;
}

// Each table lands in exactly one of the three lists.
struct Survey {
  std::vector<std::string> missing;
  std::vector<std::string> existing;
  std::vector<std::string> mismatched;  // one message each
};

common::Result<Survey> SurveyTables(db::AdminConn& conn) {
  Survey s;
  for (const TableShape& table : AllTables()) {
    auto columns = ColumnsOf(conn, table.name);
    if (!columns.ok()) return columns.error();
    const std::vector<std::string> want = Expected(table);
    if (columns->empty()) {
      s.missing.emplace_back(table.name);
    } else if (*columns != want) {
      // The survey goes on after a mismatch, so that one run reports every table that differs.
      s.mismatched.push_back(fmt::format(
          "table {} has other columns ({}) than the bot's ({}): left as it is, nothing was "
          "created",
          table.name, fmt::join(*columns, ", "), fmt::join(want, ", ")));
    } else {
      s.existing.emplace_back(table.name);
    }
  }
  return s;
}

std::string List(const std::vector<std::string>& names) {
  return names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

int InitDB(const std::vector<std::string>& argv) {
  auto args = ParseArgs(kCommand, argv, {});
  if (!args.ok()) return PrintError(kCommand, args.error().message()), kExitUsage;
  auto conn = Connect();
  if (!conn.ok()) return PrintError(kCommand, conn.error().message()), kExitFailed;
  // One init-db at a time: two at once would both see a table missing.
  auto st = (*conn)->Exec("BEGIN; SELECT pg_advisory_xact_lock(7270250001)");
  if (!st.ok()) return PrintError(kCommand, st.error().message()), kExitFailed;
  // Must come after the lock: a run that had to wait then sees the tables the other one committed.
  auto survey = SurveyTables(**conn);
  if (!survey.ok()) return PrintError(kCommand, survey.error().message()), kExitFailed;
  if (!survey->mismatched.empty()) {
    for (const std::string& m : survey->mismatched) PrintError(kCommand, m);
    return kExitFailed;
  }
  // Runs even when no table is missing, so its statements have to accept tables that exist, and
  // must not end the transaction themselves.
  st = (*conn)->Exec(std::string(SchemaSQL()));
  if (st.ok()) st = (*conn)->Exec("COMMIT");
  if (!st.ok()) return PrintError(kCommand, st.error().message()), kExitFailed;
  // The survey dates from before the schema ran, so what was missing then is what this run
  // created.
  PrintLine("created: " + List(survey->missing));
  PrintLine("already there: " + List(survey->existing));
  return kExitOK;
}

}  // namespace admin
