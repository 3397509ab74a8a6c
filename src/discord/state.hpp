#pragma once

// The in-memory cache of Gateway state: the channels and roles of each guild, kept current by
// GUILD_*, CHANNEL_* and GUILD_ROLE_* events. Nothing else is cached. Thread-safe: the Gateway
// thread writes, handler threads read.

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discord/json.hpp"
#include "discord/types.hpp"

namespace discord {

class State {
 public:
  /// From now on only this guild's channels and roles are kept; events of others are ignored.
  /// Call before the first Apply.
  void KeepOnlyGuild(std::string guild_id) { only_guilds_ = {std::move(guild_id)}; }
  /// The same for several guilds.
  void KeepOnlyGuilds(const std::vector<std::string>& guild_ids) {
    only_guilds_ = {guild_ids.begin(), guild_ids.end()};
  }

  /// Applies one dispatch; events of other kinds are ignored.
  void Apply(std::string_view type, const Json& d);

  std::optional<Channel> GetChannel(std::string_view channel_id) const;
  /// The guild's roles, lowest position first; nullopt when the guild is not cached.
  std::optional<std::vector<Role>> GetGuildRoles(std::string_view guild_id) const;
  std::optional<Role> GetRole(std::string_view guild_id, std::string_view role_id) const;

 private:
  struct Guild {
    std::map<std::string, Role, std::less<>> roles;
    // A set, not a list: GUILD_CREATE of a guild with 100,000 channels must stay linear.
    std::set<std::string, std::less<>> channel_ids;
  };
  void GuildCreateLocked(const Json& d);
  void RemoveGuildLocked(const std::string& guild_id);
  void PutChannelLocked(Channel c);
  void RemoveChannelLocked(const std::string& channel_id);

  bool Ignored(std::string_view type, const Json& d) const;

  std::set<std::string, std::less<>> only_guilds_;  // empty: every guild
  mutable std::shared_mutex mu_;
  std::map<std::string, Guild, std::less<>> guilds_;
  std::map<std::string, Channel, std::less<>> channels_;
};

}  // namespace discord
