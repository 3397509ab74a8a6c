/*
 * Serves the level settings of a guild by forwarding calls to the shared settings repository,
 * whose results and errors come back unchanged. The toggle alone combines two repository calls, a
 * read and a write of the opposite value, and holds a mutex chosen by guild hash across both. The
 * other calls take no lock here.
 */
#include "db/services/levelsettings/service.hpp"

#include <utility>

#include "common/mix.hpp"

namespace services::levelsettings {
namespace {

// Maps a guild to an index below `stripes`, which must not be zero. Hashes 3 and 515 both give 3
// with 256 stripes, so unrelated guilds may share a mutex and merely wait for each other.
std::size_t Stripe(std::int64_t guildID, std::size_t stripes) {
  return static_cast<std::size_t>(common::Mix64(static_cast<std::uint64_t>(guildID)) % stripes);
}

}  // namespace

Service::Service(std::shared_ptr<settingsrepo::Repo> settings) : settings_(std::move(settings)) {}

Result<bool> Service::ToggleLevelSystem(const Context& ctx, std::int64_t guildID) {
  // Held until return, so the next toggle of this guild reads what this one wrote.
  std::lock_guard<std::mutex> lock(toggle_mu_[Stripe(guildID, kGuildStripes)]);
  auto current = settings_->IsLevelSystemEnabled(ctx, guildID);
  // Without a known state there is nothing to flip, so a failed read writes nothing.
  if (!current.ok()) return current.error();
  const bool next = !*current;
  // An upsert: creates the guild's row when missing and otherwise keeps its template.
  Status written = settings_->SetLevelSystemEnabled(ctx, guildID, next);
  if (!written.ok()) return written.error();
  return next;
}

Result<bool> Service::IsLevelSystemEnabled(const Context& ctx, std::int64_t guildID) {
  return settings_->IsLevelSystemEnabled(ctx, guildID);
}

Status Service::SetLevelUpChannel(const Context& ctx, std::int64_t guildID,
                                  std::int64_t channelID) {
  return settings_->SetLevelUpChannel(ctx, guildID, channelID);
}

Status Service::SetLevelUpMessage(const Context& ctx, std::int64_t guildID,
                                  const std::string& message) {
  return settings_->SetLevelUpMessage(ctx, guildID, message);
}

Result<std::string> Service::GetLevelUpMessage(const Context& ctx, std::int64_t guildID) {
  return settings_->GetLevelUpMessage(ctx, guildID);
}

Status Service::SetRoleRewardForLevel(const Context& ctx, std::int64_t guildID, std::int64_t level,
                                      std::int64_t roleID) {
  return settings_->SetRoleRewardForLevel(ctx, guildID, level, roleID);
}

Result<std::vector<settingsrepo::LevelReward>> Service::ListRoleRewards(const Context& ctx,
                                                                        std::int64_t guildID,
                                                                        std::int64_t limit) {
  return settings_->ListRoleRewards(ctx, guildID, limit);
}

std::shared_ptr<Service> New(std::shared_ptr<settingsrepo::Repo> settings) {
  return std::make_shared<Service>(std::move(settings));
}

}  // namespace services::levelsettings
