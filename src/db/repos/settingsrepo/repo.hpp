/*
 * Declares the database-backed form of the level service's SettingsProvider, along with calls that
 * go beyond that interface. The methods marked override can be reached through the interface;
 * those marked virtual are introduced here and need a Repo, though a subclass may replace them
 * too. Blocking calls take a Context and return their outcome, while async ones take a callback
 * instead. A Repo holds nothing but its pool pointer, so instances on the same pool are
 * interchangeable.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "db/db.hpp"
#include "db/services/level/settings_provider.hpp"

namespace settingsrepo {

using common::Context;
using common::Result;
using common::Status;
/// What a template read gives when the guild stored none.
using services::level::kDefaultLevelUpMessage;

// One row of ListRoleRewards. The level is the one the role is tied to, and a guild has at most
// one reward for it.
struct LevelReward {
  std::int64_t GuildID = 0;
  std::int64_t Level = 0;
  std::int64_t RoleID = 0;
};

/// The only reader and writer of `levelsettings`, `levelup` and `levelrewards`. Stateless.
class Repo : public services::level::SettingsProvider {
 public:
  explicit Repo(std::shared_ptr<db::Pool> pool) : db_(std::move(pool)) {}

  Result<bool> IsLevelSystemEnabled(const Context& ctx, std::int64_t guildID) override;
  virtual Status SetLevelSystemEnabled(const Context& ctx, std::int64_t guildID, bool enabled);
  // An empty optional is a success meaning that no channel is set, not a failure.
  Result<std::optional<std::int64_t>> GetLevelupChannelID(const Context& ctx,
                                                          std::int64_t guildID) override;
  Status SetLevelUpChannel(const Context& ctx, std::int64_t guildID,
                           std::int64_t channelID) override;
  Result<std::optional<std::int64_t>> GetRoleRewardForLevel(const Context& ctx,
                                                            std::int64_t guildID,
                                                            std::int64_t level) override;
  virtual Status SetRoleRewardForLevel(const Context& ctx, std::int64_t guildID, std::int64_t level,
                                       std::int64_t roleID);
  virtual Result<std::vector<LevelReward>> ListRoleRewards(const Context& ctx, std::int64_t guildID,
                                                           std::int64_t limit);
  Result<std::string> GetLevelUpMessage(const Context& ctx, std::int64_t guildID) override;

  // On the pool's event threads; a repo without a pool (a test's fake) makes the blocking reads.
  void IsLevelSystemEnabledAsync(std::int64_t guildID, Done<bool> done) override;
  void GetLevelupChannelIDAsync(std::int64_t guildID,
                                Done<std::optional<std::int64_t>> done) override;
  void GetRoleRewardForLevelAsync(std::int64_t guildID, std::int64_t level,
                                  Done<std::optional<std::int64_t>> done) override;
  Status SetLevelUpMessage(const Context& ctx, std::int64_t guildID,
                           const std::string& message) override;

 private:
  // The async reads test this for null and fall back; the blocking calls use it unchecked, so a
  // subclass built without a pool must override those it needs.
  std::shared_ptr<db::Pool> db_;
};

std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::Pool> pool);

}  // namespace settingsrepo
