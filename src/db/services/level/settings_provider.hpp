#pragma once

// The per-guild settings as the level service reads them. The service owns this contract and the
// settings repository implements it, so storage depends on this small header only, never on the
// service itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/result.hpp"

namespace services::level {

/// The level-up template of a guild that stored none.
inline constexpr const char* kDefaultLevelUpMessage = "GG {user}, you reached level {level}!";

/// The per-guild settings the level service needs. Implemented by settingsrepo::Repo.
/// A channel or role read gives nullopt when the guild set none.
class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual common::Result<std::string> GetLevelUpMessage(const common::Context& ctx,
                                                        std::int64_t guildID) = 0;
  virtual common::Result<std::optional<std::int64_t>> GetLevelupChannelID(
      const common::Context& ctx, std::int64_t guildID) = 0;
  virtual common::Result<std::optional<std::int64_t>> GetRoleRewardForLevel(
      const common::Context& ctx, std::int64_t guildID, std::int64_t level) = 0;
  virtual common::Result<bool> IsLevelSystemEnabled(const common::Context& ctx,
                                                    std::int64_t guildID) = 0;

  // The reads of an award, without waiting: `done` runs once with the outcome, on any thread (at
  // once is fine). By default they make the blocking reads.
  template <class T>
  using Done = std::function<void(common::Result<T>)>;
  virtual void IsLevelSystemEnabledAsync(std::int64_t guildID, Done<bool> done) {
    done(IsLevelSystemEnabled(common::Context::Background(), guildID));
  }
  virtual void GetLevelupChannelIDAsync(std::int64_t guildID,
                                        Done<std::optional<std::int64_t>> done) {
    done(GetLevelupChannelID(common::Context::Background(), guildID));
  }
  virtual void GetRoleRewardForLevelAsync(std::int64_t guildID, std::int64_t level,
                                          Done<std::optional<std::int64_t>> done) {
    done(GetRoleRewardForLevel(common::Context::Background(), guildID, level));
  }

  virtual common::Status SetLevelUpChannel(const common::Context& ctx, std::int64_t guildID,
                                           std::int64_t channelID) = 0;
  virtual common::Status SetLevelUpMessage(const common::Context& ctx, std::int64_t guildID,
                                           const std::string& message) = 0;
};

}  // namespace services::level
