#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "db/repos/settingsrepo/repo.hpp"

namespace services::levelsettings {

using common::Context;
using common::Result;
using common::Status;

/// Per-guild settings for the commands and the message handler; passes through to the
/// repository except for the toggle. Thread-safe; toggles of one guild are serialised.
class Service {
 public:
  explicit Service(std::shared_ptr<settingsrepo::Repo> settings);

  /// Flips the guild switch and returns the new state.
  Result<bool> ToggleLevelSystem(const Context& ctx, std::int64_t guildID);
  Result<bool> IsLevelSystemEnabled(const Context& ctx, std::int64_t guildID);
  Status SetLevelUpChannel(const Context& ctx, std::int64_t guildID, std::int64_t channelID);
  Status SetLevelUpMessage(const Context& ctx, std::int64_t guildID, const std::string& message);
  Result<std::string> GetLevelUpMessage(const Context& ctx, std::int64_t guildID);
  Status SetRoleRewardForLevel(const Context& ctx, std::int64_t guildID, std::int64_t level,
                               std::int64_t roleID);
  Result<std::vector<settingsrepo::LevelReward>> ListRoleRewards(const Context& ctx,
                                                                 std::int64_t guildID,
                                                                 std::int64_t limit);

 private:
  // A toggle is a read and a write; two toggles of one guild at once would both read the same
  // state and one flip would be lost. Striped by guild so memory stays bounded.
  static constexpr std::size_t kGuildStripes = 256;

  std::shared_ptr<settingsrepo::Repo> settings_;
  std::array<std::mutex, kGuildStripes> toggle_mu_;
};

std::shared_ptr<Service> New(std::shared_ptr<settingsrepo::Repo> settings);

}  // namespace services::levelsettings
