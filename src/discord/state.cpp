/*
 * Keeps two linked maps under one shared mutex: guilds with their roles and channel ids, and
 * channels by id across guilds. Apply filters an event first, then takes the exclusive lock and
 * hands it to the Locked helpers, which expect that lock to be held and must not take it again.
 * Whoever changes a channel has to keep its guild's id set in step, because removing a guild finds
 * its channels through that set. Getters take the shared lock and return copies, so results stay
 * valid after later events.
 */
#include "discord/state.hpp"

#include <algorithm>
#include <mutex>

namespace discord {

void State::Apply(std::string_view type, const Json& d) {
  // Most events (every message) touch no state: leave before taking the lock.
  const bool relevant = type.substr(0, 6) == "GUILD_" || type.substr(0, 8) == "CHANNEL_";
  // Ignored runs before the lock is taken, which is sound only while the guild filter no longer
  // changes once events flow.
  if (!relevant || !d.is_object() || Ignored(type, d)) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (type == "GUILD_CREATE") {
    GuildCreateLocked(d);
  } else if (type == "GUILD_DELETE") {
    // unavailable: true is an outage; the guild comes back with a fresh GUILD_CREATE. Without it
    // the bot has left the guild and its data is dropped.
    if (!BoolField(d, "unavailable")) RemoveGuildLocked(StringField(d, "id"));
  } else if (type == "CHANNEL_CREATE" || type == "CHANNEL_UPDATE") {
    Channel c = ParseChannel(d);
    if (!c.id.empty()) PutChannelLocked(std::move(c));
  } else if (type == "CHANNEL_DELETE") {
    RemoveChannelLocked(StringField(d, "id"));
  } else if (type == "GUILD_ROLE_CREATE" || type == "GUILD_ROLE_UPDATE") {
    std::string guild_id = StringField(d, "guild_id");
    auto role = d.find("role");
    if (guild_id.empty() || role == d.end() || !role->is_object()) return;
    Role r = ParseRole(*role);
    if (r.id.empty()) return;
    // A role of a guild we never saw whole would make a partial role list look complete.
    auto g = guilds_.find(guild_id);
    // Covers create and update alike: an unknown role id is inserted, a known one replaced.
    if (g != guilds_.end()) g->second.roles[r.id] = std::move(r);
  } else if (type == "GUILD_ROLE_DELETE") {
    auto g = guilds_.find(StringField(d, "guild_id"));
    if (g != guilds_.end()) g->second.roles.erase(StringField(d, "role_id"));
  }
}

bool State::Ignored(std::string_view type, const Json& d) const {
  if (only_guilds_.empty()) return false;
  // GUILD_CREATE, GUILD_UPDATE and GUILD_DELETE name the guild in "id"; the others in guild_id.
  const bool guild_event =
      type == "GUILD_CREATE" || type == "GUILD_UPDATE" || type == "GUILD_DELETE";
  return only_guilds_.count(StringField(d, guild_event ? "id" : "guild_id")) == 0;
}

// A full snapshot replaces what was cached, so channels and roles deleted while the connection was
// down do not linger. A payload marked unavailable leaves the old data in place.
void State::GuildCreateLocked(const Json& d) {
  std::string id = StringField(d, "id");
  if (id.empty() || BoolField(d, "unavailable")) return;
  // Must come before the reference g is taken, since it erases the guild's map entry.
  RemoveGuildLocked(id);
  Guild& g = guilds_[id];
  if (auto roles = d.find("roles"); roles != d.end()) {
    for (Role& r : ParseRoles(*roles)) {
      if (!r.id.empty()) g.roles[r.id] = std::move(r);
    }
  }
  if (auto channels = d.find("channels"); channels != d.end() && channels->is_array()) {
    for (const Json& cj : *channels) {
      if (!cj.is_object()) continue;
      Channel c = ParseChannel(cj);
      if (c.id.empty()) continue;
      // Channels inside GUILD_CREATE usually carry no guild_id of their own.
      c.guild_id = id;
      // The guild entry already exists here, so the channel's id also lands in its channel_ids.
      PutChannelLocked(std::move(c));
    }
  }
}

void State::RemoveGuildLocked(const std::string& guild_id) {
  auto g = guilds_.find(guild_id);
  if (g == guilds_.end()) return;
  // The guild is erased only after this loop, which walks its own id set. The guild_id check
  // spares a channel that is now recorded under another guild.
  for (const std::string& cid : g->second.channel_ids) {
    auto c = channels_.find(cid);
    if (c != channels_.end() && c->second.guild_id == guild_id) channels_.erase(c);
  }
  guilds_.erase(g);
}

void State::PutChannelLocked(Channel c) {
  auto old = channels_.find(c.id);
  // A channel that changes guild is first unlinked from the old one: moving 7 from A to B takes 7
  // out of A's set before B gains it.
  if (old != channels_.end() && old->second.guild_id != c.guild_id) {
    RemoveChannelLocked(c.id);
  }
  // A channel whose guild is not cached is still stored, but no guild set lists it, so
  // RemoveGuildLocked will not reach it.
  if (auto g = guilds_.find(c.guild_id); g != guilds_.end()) g->second.channel_ids.insert(c.id);
  std::string id = c.id;
  channels_[id] = std::move(c);
}

void State::RemoveChannelLocked(const std::string& channel_id) {
  auto c = channels_.find(channel_id);
  if (c == channels_.end()) return;
  if (auto g = guilds_.find(c->second.guild_id); g != guilds_.end()) {
    g->second.channel_ids.erase(channel_id);
  }
  // Erased last, because the lookup above still reads the guild id from this entry.
  channels_.erase(c);
}

std::optional<Channel> State::GetChannel(std::string_view channel_id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto c = channels_.find(channel_id);
  if (c == channels_.end()) return std::nullopt;
  return c->second;
}

std::optional<std::vector<Role>> State::GetGuildRoles(std::string_view guild_id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto g = guilds_.find(guild_id);
  if (g == guilds_.end()) return std::nullopt;
  std::vector<Role> roles;
  roles.reserve(g->second.roles.size());
  for (const auto& [id, r] : g->second.roles) roles.push_back(r);
  // Roles sharing a position keep the map's order, which compares ids as text: "10" comes before
  // "9".
  std::stable_sort(roles.begin(), roles.end(),
                   [](const Role& a, const Role& b) { return a.position < b.position; });
  return roles;
}

std::optional<Role> State::GetRole(std::string_view guild_id, std::string_view role_id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto g = guilds_.find(guild_id);
  if (g == guilds_.end()) return std::nullopt;
  auto r = g->second.roles.find(role_id);
  if (r == g->second.roles.end()) return std::nullopt;
  return r->second;
}

}  // namespace discord
