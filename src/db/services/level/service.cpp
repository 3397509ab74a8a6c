#include "db/services/level/service.hpp"

#include <chrono>
#include <random>
#include <utility>

#include "common/int64.hpp"
#include "common/mix.hpp"

namespace services::level {
namespace {

// Up to this level every message earns. Above it a roll decides: one message in
// floor(level / kRollDivisor) earns, so earning slows down as the level grows.
constexpr std::int64_t kRollAboveLevel = 4;
constexpr std::int64_t kRollDivisor = 4;
// An earning message gains 1 to this many XP, uniformly.
constexpr std::int64_t kMaxXPPerMessage = 3;

}  // namespace

Service::Service(std::shared_ptr<levelrepo::Repo> levels,
                 std::shared_ptr<SettingsProvider> settings, Draw draw)
    : levels_(std::move(levels)), settings_(std::move(settings)), rand_(std::move(draw)) {}

std::int64_t Service::DrawLocked(std::int64_t n) {
  std::lock_guard<std::mutex> lock(rand_mu_);
  return rand_(n);
}

std::mutex& Service::MemberLock(std::int64_t guildID, std::int64_t userID) {
  const std::uint64_t h =
      common::Mix64(static_cast<std::uint64_t>(guildID) ^
                    common::Mix64(static_cast<std::uint64_t>(userID) + 0x9e3779b97f4a7c15ULL));
  return member_mu_[h % kMemberStripes];
}

common::Result<Result> Service::HandleMessage(const Context& ctx, std::int64_t guildID,
                                              std::int64_t userID) {
  auto enabled = settings_->IsLevelSystemEnabled(ctx, guildID);
  if (!enabled.ok()) return enabled.error();
  if (!*enabled) return Result{};

  // From the member read to the member write this member's award owns the row, so concurrent
  // messages of the same member each see the previous one's outcome.
  std::lock_guard<std::mutex> member_lock(MemberLock(guildID, userID));

  auto stored = levels_->GetLevel(ctx, guildID, userID);
  if (!stored.ok()) return stored.error();
  levelrepo::Level member = std::move(stored).value();
  const std::int64_t level = member.Level;

  // A negative level (set by an administrator) is treated like the lowest levels: no roll.
  if (level > kRollAboveLevel) {
    const std::int64_t n = level / kRollDivisor;
    if (DrawLocked(n) != 0) {
      Result nothing;
      nothing.UpdatedXP = member.XP;
      nothing.UpdatedLevel = level;
      return nothing;
    }
  }

  // Saturating: a row written outside the system may hold any XP or level, and the award must
  // not wrap it around to a negative number.
  member.XP = common::SaturatingAdd(member.XP, DrawLocked(kMaxXPPerMessage) + 1);

  Result r;
  r.UpdatedXP = member.XP;
  r.UpdatedLevel = level;
  if (member.XP >= kXPPerLevel) {
    member.Level = common::SaturatingAdd(level, 1);
    member.XP = 0;  // the points above the threshold are not carried over
    r.LeveledUp = true;
    r.NewLevel = member.Level;
    r.UpdatedXP = 0;
    r.UpdatedLevel = member.Level;

    auto role = settings_->GetRoleRewardForLevel(ctx, guildID, member.Level);
    if (!role.ok()) return role.error();
    if (*role) r.RoleRewardID = **role;

    auto channel = settings_->GetLevelupChannelID(ctx, guildID);
    if (!channel.ok()) return channel.error();
    if (*channel) r.LevelupChannel = **channel;
  }

  Status written = levels_->UpsertLevel(ctx, member);
  if (!written.ok()) return written.error();
  return r;
}

common::Result<levelrepo::Level> Service::GetLevel(const Context& ctx, std::int64_t guildID,
                                                   std::int64_t userID) {
  return levels_->GetLevel(ctx, guildID, userID);
}

Status Service::SetLevel(const Context& ctx, std::int64_t guildID, std::int64_t userID,
                         std::int64_t level) {
  // Under the member's award lock, so an award read before the set cannot write its stale level
  // over it afterwards.
  std::lock_guard<std::mutex> member_lock(MemberLock(guildID, userID));
  return levels_->SetLevel(ctx, guildID, userID, level);
}

common::Result<std::vector<levelrepo::Level>> Service::TopLevels(const Context& ctx,
                                                                 std::int64_t guildID,
                                                                 std::int64_t limit) {
  return levels_->TopLevels(ctx, guildID, limit);
}

std::shared_ptr<Service> New(std::shared_ptr<levelrepo::Repo> levels,
                             std::shared_ptr<SettingsProvider> settings) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // The service serialises every draw, so the engine needs no lock of its own; the service's
  // one Draw owns it.
  Draw draw = [engine = std::mt19937_64(seed)](std::int64_t n) mutable {
    std::uniform_int_distribution<std::int64_t> uniform(0, n - 1);
    return uniform(engine);
  };
  return NewWithDraw(std::move(levels), std::move(settings), std::move(draw));
}

std::shared_ptr<Service> NewWithDraw(std::shared_ptr<levelrepo::Repo> levels,
                                     std::shared_ptr<SettingsProvider> settings, Draw draw) {
  return std::make_shared<Service>(std::move(levels), std::move(settings), std::move(draw));
}

}  // namespace services::level
