/*
 * Reads and writes a guild's levelling settings, with each call binding its arguments by position
 * to one named statement on the pool. Reads that exist in a blocking and an async form share both
 * the statement and the function that maps the row, so the two forms cannot disagree about a
 * missing row or a NULL. A missing row is an ordinary answer (off, none or the default text),
 * while a failed read is passed on as an error. Nothing is cached and no call spans two
 * statements, so a sequence of calls is not atomic.
 */
#include "db/repos/settingsrepo/repo.hpp"

#include <utility>

namespace settingsrepo {
namespace {

// clang-format off
constexpr db::Statement kIsLevelSystemEnabled{"settingsrepo_is_level_system_enabled", "SELECT levelsys FROM levelsettings WHERE guild_id = $1"};
// Kept at namespace scope because GetLevelupChannelID and its async twin both run it; a statement
// name must stay unique in the process.
constexpr db::Statement kGetLevelupChannelID{"settingsrepo_get_levelup_channel_id", "SELECT levelup_channel_id FROM levelup WHERE guild_id = $1"};
constexpr db::Statement kGetRoleRewardForLevel{"settingsrepo_get_role_reward_for_level", "SELECT role FROM levelrewards WHERE guild_id = $1 AND levelreq = $2"};
// clang-format on

// A guild without settings has never been switched on.
Result<bool> EnabledOf(const Result<std::optional<db::Row>>& row) {
  // The error check comes first so that a failed read is never taken for a switched-off guild.
  if (!row.ok()) return row.error();
  if (!row->has_value()) return false;
  // A row whose levelsys is NULL gives an error, not false, because Bool fails on NULL.
  return (*row)->Bool(0);
}

// The nullable id reads (channel, role) share one mapping: no row and NULL both mean "none".
Result<std::optional<std::int64_t>> ReadNullableID(const Result<std::optional<db::Row>>& row) {
  // Three outcomes stay apart: an error, a success holding nothing, and a success holding an id.
  // Callers must therefore test ok() before looking for the id.
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<std::int64_t>();
  return (*row)->NullableInt64(0);
}

}  // namespace

Result<bool> Repo::IsLevelSystemEnabled(const Context& ctx, std::int64_t guildID) {
  return EnabledOf(db_->QueryRow(ctx, kIsLevelSystemEnabled, {guildID}));
}

// With a pool, the callback usually runs on an event thread, so it must not block; on a closed
// pool it runs at once on the calling thread. The lambda captures only `done`, not the repo, so
// delivering the outcome touches no member.
void Repo::IsLevelSystemEnabledAsync(std::int64_t guildID, Done<bool> done) {
  if (!db_) return SettingsProvider::IsLevelSystemEnabledAsync(guildID, std::move(done));
  db_->SubmitRow(
      kIsLevelSystemEnabled, {guildID},
      [done = std::move(done)](Result<std::optional<db::Row>> row) { done(EnabledOf(row)); });
}

void Repo::GetLevelupChannelIDAsync(std::int64_t guildID, Done<std::optional<std::int64_t>> done) {
  if (!db_) return SettingsProvider::GetLevelupChannelIDAsync(guildID, std::move(done));
  db_->SubmitRow(
      kGetLevelupChannelID, {guildID},
      [done = std::move(done)](Result<std::optional<db::Row>> row) { done(ReadNullableID(row)); });
}

void Repo::GetRoleRewardForLevelAsync(std::int64_t guildID, std::int64_t level,
                                      Done<std::optional<std::int64_t>> done) {
  if (!db_) return SettingsProvider::GetRoleRewardForLevelAsync(guildID, level, std::move(done));
  db_->SubmitRow(
      kGetRoleRewardForLevel, {guildID, level},
      [done = std::move(done)](Result<std::optional<db::Row>> row) { done(ReadNullableID(row)); });
}

// The upsert writes levelsys alone, so switching a guild off and on again keeps the message stored
// in the same row.
Status Repo::SetLevelSystemEnabled(const Context& ctx, std::int64_t guildID, bool enabled) {
  // clang-format off
  static constexpr db::Statement kSetLevelSystemEnabled{"settingsrepo_set_level_system_enabled", "INSERT INTO levelsettings (guild_id, levelsys) VALUES ($1, $2) ON CONFLICT (guild_id) DO UPDATE SET levelsys = EXCLUDED.levelsys"};
  // clang-format on
  return db_->Exec(ctx, kSetLevelSystemEnabled, {guildID, db::Value(enabled)});
}

Result<std::optional<std::int64_t>> Repo::GetLevelupChannelID(const Context& ctx,
                                                              std::int64_t guildID) {
  return ReadNullableID(db_->QueryRow(ctx, kGetLevelupChannelID, {guildID}));
}

// Inserts the guild's row or replaces its channel, so repeating the call with the same id changes
// nothing. The id is a plain integer, so this call cannot store NULL.
Status Repo::SetLevelUpChannel(const Context& ctx, std::int64_t guildID, std::int64_t channelID) {
  // clang-format off
  static constexpr db::Statement kSetLevelUpChannel{"settingsrepo_set_level_up_channel", "INSERT INTO levelup (guild_id, levelup_channel_id) VALUES ($1, $2) ON CONFLICT (guild_id) DO UPDATE SET levelup_channel_id = EXCLUDED.levelup_channel_id"};
  // clang-format on
  return db_->Exec(ctx, kSetLevelUpChannel, {guildID, channelID});
}

// Matches the level exactly rather than finding the highest reward reached: with rewards at levels
// 5 and 10, asking for 7 gives none.
Result<std::optional<std::int64_t>> Repo::GetRoleRewardForLevel(const Context& ctx,
                                                                std::int64_t guildID,
                                                                std::int64_t level) {
  return ReadNullableID(db_->QueryRow(ctx, kGetRoleRewardForLevel, {guildID, level}));
}

// The conflict target is guild and level together: storing a second role for level 5 replaces the
// first and leaves the reward at level 10 alone.
Status Repo::SetRoleRewardForLevel(const Context& ctx, std::int64_t guildID, std::int64_t level,
                                   std::int64_t roleID) {
  // clang-format off
  static constexpr db::Statement kSetRoleRewardForLevel{"settingsrepo_set_role_reward_for_level", "INSERT INTO levelrewards (guild_id, levelreq, role) VALUES ($1, $2, $3) ON CONFLICT (guild_id, levelreq) DO UPDATE SET role = EXCLUDED.role"};
  // clang-format on
  return db_->Exec(ctx, kSetRoleRewardForLevel, {guildID, level, roleID});
}

// Lowest level first. A guild has one row per level, so the order has no ties and a limit of 3
// gives the three lowest rewards.
Result<std::vector<LevelReward>> Repo::ListRoleRewards(const Context& ctx, std::int64_t guildID,
                                                       std::int64_t limit) {
  // clang-format off
  static constexpr db::Statement kListRoleRewards{"settingsrepo_list_role_rewards", "SELECT levelreq, role FROM levelrewards WHERE guild_id = $1 ORDER BY levelreq ASC LIMIT $2"};
  // clang-format on
  auto rows = db_->Query(ctx, kListRoleRewards, {guildID, limit});
  if (!rows.ok()) return rows.error();
  std::vector<LevelReward> out;
  // The server applied the limit; the rows in hand bound the room needed.
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    LevelReward reward;
    reward.GuildID = guildID;
    auto level = r.Int64(0);
    // One unreadable column fails the whole listing, so a caller never gets a partial list that
    // looks complete.
    if (!level.ok()) return level.error();
    // Unlike the per-level read, a NULL role here is a read failure: a listing cannot show it.
    auto role = r.Int64(1);
    if (!role.ok()) return role.error();
    reward.Level = *level;
    reward.RoleID = *role;
    out.push_back(reward);
  }
  return out;
}

Result<std::string> Repo::GetLevelUpMessage(const Context& ctx, std::int64_t guildID) {
  // clang-format off
  static constexpr db::Statement kGetLevelUpMessage{"settingsrepo_get_level_up_message", "SELECT message FROM levelsettings WHERE guild_id = $1"};
  // clang-format on
  auto row = db_->QueryRow(ctx, kGetLevelUpMessage, {guildID});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::string(kDefaultLevelUpMessage);
  auto text = (*row)->NullableText(0);
  if (!text.ok()) return text.error();
  // NULL means "never set"; an empty stored text is a real template and is kept.
  if (!text->has_value()) return std::string(kDefaultLevelUpMessage);
  // `**text` is not a plain local name, so without the move the string would be copied.
  return std::move(**text);
}

// Here the message is $1 and the guild $2, the reverse of the other statements, so the values must
// keep this order.
Status Repo::SetLevelUpMessage(const Context& ctx, std::int64_t guildID,
                               const std::string& message) {
  // clang-format off
  static constexpr db::Statement kSetLevelUpMessage{"settingsrepo_set_level_up_message", "UPDATE levelsettings SET message = $1 WHERE guild_id = $2"};
  // clang-format on
  return db_->Exec(ctx, kSetLevelUpMessage, {message, guildID});
}

std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<Repo>(std::move(pool));
}

}  // namespace settingsrepo
