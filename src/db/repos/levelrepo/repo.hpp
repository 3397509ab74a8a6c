#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

/// A place in the ranking (level desc, XP desc, user id asc): the key of one member's row.
struct RankKey {
  std::int64_t Level = 0;
  std::int64_t XP = 0;
  std::int64_t UserID = 0;
};

/// The only reader and writer of the `levels` table. Stateless; safe from any thread.
class Repo {
 public:
  explicit Repo(std::shared_ptr<db::Pool> pool) : db_(std::move(pool)) {}
  virtual ~Repo() = default;

  /// The member's record; level 0 and XP 0 (and no row created) when the member has none.
  virtual Result<Level> GetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID);
  virtual Status UpsertLevel(const Context& ctx, const Level& level);

  // GetLevel and UpsertLevel without waiting, on the pool's event threads: `done` runs once with
  // the outcome, on any thread. A repo without a pool (a test's fake) calls the blocking ones.
  virtual void GetLevelAsync(std::int64_t guildID, std::int64_t userID,
                             std::function<void(Result<Level>)> done);
  virtual void UpsertLevelAsync(const Level& level, std::function<void(Status)> done);

  /// Stores the level with XP 0.
  virtual Status SetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID,
                          std::int64_t level);
  /// The guild's members by level desc, XP desc, user id asc; at most `limit`.
  virtual Result<std::vector<Level>> TopLevels(const Context& ctx, std::int64_t guildID,
                                               std::int64_t limit);

  // Pages of the ranking for readers outside the bot. Each walks the ranking index from a key
  // (keyset pagination), so a page deep in a large guild costs what the first one does.

  /// At most `limit` members in ranking order: from the top, or those ranked after `after`.
  virtual Result<std::vector<Level>> RankPageAfter(const Context& ctx, std::int64_t guildID,
                                                   const std::optional<RankKey>& after,
                                                   std::int64_t limit);
  /// At most `limit` members ranked just before `before`, in ranking order.
  virtual Result<std::vector<Level>> RankPageBefore(const Context& ctx, std::int64_t guildID,
                                                    const RankKey& before, std::int64_t limit);
  /// How many members rank at or above `key`: a member's position when it is that member's key.
  /// Counts index entries, so its cost grows with the position.
  virtual Result<std::int64_t> CountRankedThrough(const Context& ctx, std::int64_t guildID,
                                                  const RankKey& key);

 private:
  std::shared_ptr<db::Pool> db_;
};

std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::Pool> pool);

}  // namespace levelrepo
