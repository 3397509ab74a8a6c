#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "db/repos/levelrepo/repo.hpp"

namespace services::level {

using common::Context;
using common::Status;
template <typename T>
using Expected = common::Result<T>;

/// What a channel or role read gives: the id, and whether one is set.
struct OptionalID {
  std::int64_t id = 0;
  bool ok = false;
};

/// The per-guild settings the level service needs. Implemented by settingsrepo::Repo.
class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual Expected<std::string> GetLevelUpMessage(const Context& ctx, std::int64_t guildID) = 0;
  virtual Expected<OptionalID> GetLevelupChannelID(const Context& ctx, std::int64_t guildID) = 0;
  virtual Expected<OptionalID> GetRoleRewardForLevel(const Context& ctx, std::int64_t guildID,
                                                     std::int64_t level) = 0;
  virtual Expected<bool> IsLevelSystemEnabled(const Context& ctx, std::int64_t guildID) = 0;
  virtual Status SetLevelUpChannel(const Context& ctx, std::int64_t guildID,
                                   std::int64_t channelID) = 0;
  virtual Status SetLevelUpMessage(const Context& ctx, std::int64_t guildID,
                                   const std::string& message) = 0;
};

/// The outcome of one message.
struct Result {
  bool LeveledUp = false;
  std::int64_t NewLevel = 0;
  std::int64_t RoleRewardID = 0;
  std::string LevelupMessage;  // always empty: the message handler reads the template itself
  std::int64_t LevelupChannel = 0;
  std::int64_t UpdatedXP = 0;
  std::int64_t UpdatedLevel = 0;
};

/// A uniform draw from [0, n), n >= 1.
using Draw = std::function<std::int64_t(std::int64_t n)>;

/// The XP engine.
class Service {
 public:
  /// Thread-safe. Awards of one member, and toggles, are serialised inside the process.
  Expected<Result> HandleMessage(const Context& ctx, std::int64_t guildID, std::int64_t userID);
  Expected<levelrepo::Level> GetLevel(const Context& ctx, std::int64_t guildID,
                                      std::int64_t userID);
  Status SetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID,
                  std::int64_t level);
  Expected<std::vector<levelrepo::Level>> TopLevels(const Context& ctx, std::int64_t guildID,
                                                    std::int64_t limit);

  // Construction: see New and NewWithDraw.
  Service(std::shared_ptr<levelrepo::Repo> levels, std::shared_ptr<SettingsProvider> settings,
          Draw draw);

 private:
  // Awards of different members may run at once; awards of one member may not, or two messages
  // would both read the same row and one gain (or a repeated level-up) would follow. A fixed set
  // of stripes keeps memory bounded however many members are seen.
  static constexpr std::size_t kMemberStripes = 1024;

  std::int64_t DrawLocked(std::int64_t n);
  std::mutex& MemberLock(std::int64_t guildID, std::int64_t userID);

  std::shared_ptr<levelrepo::Repo> levels_;
  std::shared_ptr<SettingsProvider> settings_;
  Draw rand_;
  std::mutex rand_mu_;  // held for one draw alone
  std::array<std::mutex, kMemberStripes> member_mu_;
};

/// A service whose generator is seeded from the wall clock in nanoseconds.
std::shared_ptr<Service> New(std::shared_ptr<levelrepo::Repo> levels,
                             std::shared_ptr<SettingsProvider> settings);
/// A service drawing from the given function (tests).
std::shared_ptr<Service> NewWithDraw(std::shared_ptr<levelrepo::Repo> levels,
                                     std::shared_ptr<SettingsProvider> settings, Draw draw);

}  // namespace services::level
