#include "db/repos/levelrepo/repo.hpp"

#include <algorithm>
#include <utility>

namespace levelrepo {

namespace {

// clang-format off
constexpr db::Statement kGetLevel{"levelrepo_get_level", "SELECT level, xp FROM levels WHERE guild = $1 AND user_id = $2"};
constexpr db::Statement kUpsertLevel{"levelrepo_upsert_level", "INSERT INTO levels (guild, user_id, level, xp) VALUES ($1, $2, $3, $4) ON CONFLICT (guild, user_id) DO UPDATE SET level = EXCLUDED.level, xp = EXCLUDED.xp"};
// clang-format on

Result<Level> LevelOf(std::int64_t guildID, std::int64_t userID,
                      const Result<std::optional<db::Row>>& row) {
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

std::vector<db::Value> UpsertParams(const Level& level) {
  return {level.GuildID, level.UserID, level.Level, level.XP};
}

}  // namespace

Result<Level> Repo::GetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID) {
  return LevelOf(guildID, userID, db_->QueryRow(ctx, kGetLevel, {guildID, userID}));
}

Status Repo::UpsertLevel(const Context& ctx, const Level& level) {
  return db_->Exec(ctx, kUpsertLevel, UpsertParams(level));
}

void Repo::GetLevelAsync(std::int64_t guildID, std::int64_t userID,
                         std::function<void(Result<Level>)> done) {
  if (!db_) return done(GetLevel(Context::Background(), guildID, userID));
  db_->SubmitRow(kGetLevel, {guildID, userID},
                 [guildID, userID, done = std::move(done)](Result<std::optional<db::Row>> row) {
                   done(LevelOf(guildID, userID, row));
                 });
}

void Repo::UpsertLevelAsync(const Level& level, std::function<void(Status)> done) {
  if (!db_) return done(UpsertLevel(Context::Background(), level));
  db_->Submit(kUpsertLevel, UpsertParams(level),
              [done = std::move(done)](Result<std::vector<db::Row>> rows) {
                if (!rows.ok()) return done(rows.error());
                done(common::Ok());
              });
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

namespace {

Result<std::vector<Level>> LevelRows(const std::vector<db::Row>& rows, std::int64_t guildID) {
  std::vector<Level> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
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

}  // namespace

Result<std::vector<Level>> Repo::RankPageAfter(const Context& ctx, std::int64_t guildID,
                                               const std::optional<RankKey>& after,
                                               std::int64_t limit) {
  // After a key the ranking continues in three index ranges: the same level and XP with a
  // higher user id, the same level with less XP, then every lower level. Each range is read
  // from its start and for one page at most, so the cost does not depend on the key's depth.
  // clang-format off
  static constexpr db::Statement kRankFirst{"levelrepo_rank_first", "SELECT user_id, level, xp FROM levels WHERE guild = $1 ORDER BY level DESC, xp DESC, user_id ASC LIMIT $2"};
  static constexpr db::Statement kRankAfter{"levelrepo_rank_after", "(SELECT user_id, level, xp FROM levels WHERE guild = $1 AND level = $2 AND xp = $3 AND user_id > $4 ORDER BY user_id ASC LIMIT $5) UNION ALL (SELECT user_id, level, xp FROM levels WHERE guild = $1 AND level = $2 AND xp < $3 ORDER BY xp DESC, user_id ASC LIMIT $5) UNION ALL (SELECT user_id, level, xp FROM levels WHERE guild = $1 AND level < $2 ORDER BY level DESC, xp DESC, user_id ASC LIMIT $5) ORDER BY level DESC, xp DESC, user_id ASC LIMIT $5"};
  // clang-format on
  auto rows =
      after ? db_->Query(ctx, kRankAfter, {guildID, after->Level, after->XP, after->UserID, limit})
            : db_->Query(ctx, kRankFirst, {guildID, limit});
  if (!rows.ok()) return rows.error();
  return LevelRows(*rows, guildID);
}

Result<std::vector<Level>> Repo::RankPageBefore(const Context& ctx, std::int64_t guildID,
                                                const RankKey& before, std::int64_t limit) {
  // The mirror of RankPageAfter: the three ranges above the key, each read backwards from it.
  // clang-format off
  static constexpr db::Statement kRankBefore{"levelrepo_rank_before", "(SELECT user_id, level, xp FROM levels WHERE guild = $1 AND level = $2 AND xp = $3 AND user_id < $4 ORDER BY user_id DESC LIMIT $5) UNION ALL (SELECT user_id, level, xp FROM levels WHERE guild = $1 AND level = $2 AND xp > $3 ORDER BY xp ASC, user_id DESC LIMIT $5) UNION ALL (SELECT user_id, level, xp FROM levels WHERE guild = $1 AND level > $2 ORDER BY level ASC, xp ASC, user_id DESC LIMIT $5) ORDER BY level ASC, xp ASC, user_id DESC LIMIT $5"};
  // clang-format on
  auto rows =
      db_->Query(ctx, kRankBefore, {guildID, before.Level, before.XP, before.UserID, limit});
  if (!rows.ok()) return rows.error();
  auto page = LevelRows(*rows, guildID);
  if (page.ok()) std::reverse(page->begin(), page->end());
  return page;
}

Result<std::int64_t> Repo::CountRankedThrough(const Context& ctx, std::int64_t guildID,
                                              const RankKey& key) {
  // clang-format off
  static constexpr db::Statement kCountThrough{"levelrepo_count_ranked_through", "SELECT (SELECT count(*) FROM levels WHERE guild = $1 AND level > $2) + (SELECT count(*) FROM levels WHERE guild = $1 AND level = $2 AND xp > $3) + (SELECT count(*) FROM levels WHERE guild = $1 AND level = $2 AND xp = $3 AND user_id <= $4)"};
  // clang-format on
  auto row = db_->QueryRow(ctx, kCountThrough, {guildID, key.Level, key.XP, key.UserID});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return common::Error("the count gave no row");
  return (*row)->Int64(0);
}

std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<Repo>(std::move(pool));
}

}  // namespace levelrepo
