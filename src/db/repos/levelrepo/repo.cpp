#include "db/repos/levelrepo/repo.hpp"

#include <algorithm>
#include <utility>

namespace levelrepo {

Result<Level> Repo::GetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID) {
  // clang-format off
  static constexpr db::Statement kGetLevel{"levelrepo_get_level", "SELECT level, xp FROM levels WHERE guild = $1 AND user_id = $2"};
  // clang-format on
  auto row = db_->QueryRow(ctx, kGetLevel, {guildID, userID});
  if (!row.ok()) return row.error();
  Level l;
  l.GuildID = guildID;
  l.UserID = userID;
  // A member who never earned anything has no row: level 0, XP 0, and nothing is created.
  if (!row->has_value()) return l;
  const db::Row& r = **row;
  auto level = r.Int64(0);
  if (!level.ok()) return level.error();
  auto xp = r.Int64(1);
  if (!xp.ok()) return xp.error();
  l.Level = *level;
  l.XP = *xp;
  return l;
}

Status Repo::UpsertLevel(const Context& ctx, const Level& level) {
  // clang-format off
  static constexpr db::Statement kUpsertLevel{"levelrepo_upsert_level", "INSERT INTO levels (guild, user_id, level, xp) VALUES ($1, $2, $3, $4) ON CONFLICT (guild, user_id) DO UPDATE SET level = EXCLUDED.level, xp = EXCLUDED.xp"};
  // clang-format on
  return db_->Exec(ctx, kUpsertLevel, {level.GuildID, level.UserID, level.Level, level.XP});
}

Status Repo::SetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID,
                      std::int64_t level) {
  // clang-format off
  static constexpr db::Statement kSetLevel{"levelrepo_set_level", "INSERT INTO levels (guild, user_id, level, xp) VALUES ($1, $2, $3, 0) ON CONFLICT (guild, user_id) DO UPDATE SET level = EXCLUDED.level, xp = 0"};
  // clang-format on
  return db_->Exec(ctx, kSetLevel, {guildID, userID, level});
}

Result<std::vector<Level>> Repo::TopLevels(const Context& ctx, std::int64_t guildID,
                                           std::int64_t limit) {
  // clang-format off
  static constexpr db::Statement kTopLevels{"levelrepo_top_levels", "SELECT user_id, level, xp FROM levels WHERE guild = $1 ORDER BY level DESC, xp DESC, user_id ASC LIMIT $2"};
  // clang-format on
  auto rows = db_->Query(ctx, kTopLevels, {guildID, limit});
  if (!rows.ok()) return rows.error();
  std::vector<Level> out;
  // The server already applied the limit, so the rows in hand bound the room needed; reserving
  // `limit` itself would let a huge limit ask for memory that is never used.
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    Level l;
    l.GuildID = guildID;
    auto user = r.Int64(0);
    if (!user.ok()) return user.error();
    auto level = r.Int64(1);
    if (!level.ok()) return level.error();
    auto xp = r.Int64(2);
    if (!xp.ok()) return xp.error();
    l.UserID = *user;
    l.Level = *level;
    l.XP = *xp;
    out.push_back(l);
  }
  return out;
}

std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<Repo>(std::move(pool));
}

}  // namespace levelrepo
