#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "db/db.hpp"

namespace levelrepo {

using common::Context;
using common::Result;
using common::Status;

/// One member in one guild.
struct Level {
  std::int64_t GuildID = 0;
  std::int64_t UserID = 0;
  std::int64_t Level = 0;
  std::int64_t XP = 0;  // XP gathered towards the next level
};

/// The only reader and writer of the `levels` table. Stateless; safe from any thread.
class Repo {
 public:
  explicit Repo(std::shared_ptr<db::Pool> pool) : db_(std::move(pool)) {}
  virtual ~Repo() = default;

  /// The member's record; level 0 and XP 0 (and no row created) when the member has none.
  virtual Result<Level> GetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID);
  virtual Status UpsertLevel(const Context& ctx, const Level& level);
  /// Stores the level with XP 0.
  virtual Status SetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID,
                          std::int64_t level);
  /// The guild's members by level desc, XP desc, user id asc; at most `limit`.
  virtual Result<std::vector<Level>> TopLevels(const Context& ctx, std::int64_t guildID,
                                               std::int64_t limit);

 private:
  std::shared_ptr<db::Pool> db_;
};

std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::Pool> pool);

}  // namespace levelrepo
