#pragma once

// Pools on the test database for the repository and service tests: the shipped schema, or a
// schema of relaxed copies of the tables (no NOT NULL) where rows that the shipped schema refuses
// can be stored, as a database managed outside the bot might hold them.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "db/db.hpp"
#include "support/pg.hpp"

namespace pgtest {

/// A connection string that sets the search path to `schema`.
inline std::string URLWithSearchPath(const std::string& schema) {
  std::string url = testsupport::TestDatabaseURL();
  if (url.find("://") != std::string::npos) {
    url += url.find('?') == std::string::npos ? "?" : "&";
    return url + "options=-csearch_path%3D" + schema;
  }
  return url + " options='-csearch_path=" + schema + "'";
}

inline std::shared_ptr<db::Pool> OpenPool(const std::string& url) {
  auto pool = db::Pool::Create(url);
  if (!pool.ok()) {
    ADD_FAILURE() << pool.error().message();
    return nullptr;
  }
  return std::move(pool).value();
}

/// A pool on the shipped schema.
inline std::shared_ptr<db::Pool> ShippedPool() { return OpenPool(testsupport::TestDatabaseURL()); }

/// A test on the shipped schema with a guild id of its own, so tests that share the database
/// never see each other's rows. A fixture adds its repositories in its own SetUp, after this one.
class ShippedSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = ShippedPool();
    ASSERT_NE(pool_, nullptr);
    guild_ = testsupport::UniqueGuildID();
  }

  const common::Context ctx_ = common::Context::Background();
  std::shared_ptr<db::Pool> pool_;
  std::int64_t guild_ = 0;
};

/// A pool on a schema with the four tables but no NOT NULL on the value columns. Created once;
/// test processes run in parallel, so creation is serialised by a transaction-scoped advisory lock
/// (the multi-statement text runs as one implicit transaction).
inline std::shared_ptr<db::Pool> RelaxedPool() {
  testsupport::ExecSQL(R"sql(
SELECT pg_advisory_xact_lock(727001);
CREATE SCHEMA IF NOT EXISTS kovra_relaxed;
CREATE TABLE IF NOT EXISTS kovra_relaxed.levels (
    guild bigint, user_id bigint, level bigint, xp bigint, UNIQUE (guild, user_id));
CREATE TABLE IF NOT EXISTS kovra_relaxed.levelsettings (
    guild_id bigint UNIQUE, levelsys boolean, message text);
CREATE TABLE IF NOT EXISTS kovra_relaxed.levelup (
    guild_id bigint UNIQUE, levelup_channel_id bigint);
CREATE TABLE IF NOT EXISTS kovra_relaxed.levelrewards (
    guild_id bigint, levelreq bigint, role bigint, UNIQUE (guild_id, levelreq));
)sql");
  return OpenPool(URLWithSearchPath("kovra_relaxed"));
}

/// A pool on an empty schema: every table is missing.
inline std::shared_ptr<db::Pool> EmptySchemaPool() {
  testsupport::ExecSQL(
      "SELECT pg_advisory_xact_lock(727002); CREATE SCHEMA IF NOT EXISTS kovra_no_tables;");
  return OpenPool(URLWithSearchPath("kovra_no_tables"));
}

/// The one value of a single-value query (for checking what the tables hold).
inline std::optional<std::string> Scalar(db::Pool& pool, const db::Statement& stmt,
                                         std::vector<db::Value> params) {
  auto row = pool.QueryRow(common::Context::Background(), stmt, std::move(params));
  if (!row.ok()) {
    ADD_FAILURE() << row.error().message();
    return std::nullopt;
  }
  if (!row->has_value()) return std::nullopt;
  auto text = (*row)->NullableText(0);
  return text.ok() ? *text : std::nullopt;
}

}  // namespace pgtest
