/*
 * Turns the gateway answer into a shard plan, keeps a running guild count per shard, and closes
 * shard connections in parallel batches. The count's id set belongs to the thread that applies
 * events, and only the atomic size is meant for other threads.
 */
#include "discord/shards.hpp"

#include <algorithm>
#include <thread>

#include "common/int64.hpp"

namespace discord {

common::Result<Discovery> ParseDiscovery(const Json& gateway_bot) {
  Discovery d;
  d.url = StringField(gateway_bot, "url");
  if (d.url.empty()) return common::Error("the gateway/bot answer carries no url");
  // Clamped as 64-bit before the cast, so a huge value cannot wrap: 0 or a missing field gives 1,
  // 70000 gives 65536.
  d.shards = static_cast<int>(
      std::clamp<std::int64_t>(IntField(gateway_bot, "shards").value_or(1), 1, 1 << 16));
  d.limit = ParseSessionStartLimit(gateway_bot);
  return d;
}

// With count 4, {0, 2, 5} gives {0, 2}. A non-empty list wholly out of range gives no shards, not
// all of them.
std::vector<int> ShardIDs(int count, const std::vector<int>& wanted) {
  std::vector<int> ids;
  if (!wanted.empty()) {
    for (int id : wanted) {
      if (id >= 0 && id < count) ids.push_back(id);
    }
    return ids;
  }
  for (int id = 0; id < count; ++id) ids.push_back(id);
  return ids;
}

// READY restarts the set, and a GUILD_CREATE repeating one of its guilds changes nothing, since
// ids are unique.
void GuildCount::Apply(const std::string& type, const Json& d) {
  if (type == "READY") {
    ids.clear();
    if (auto g = d.find("guilds"); g != d.end() && g->is_array()) {
      for (const Json& guild : *g) Add(guild);
    }
  } else if (type == "GUILD_CREATE") {
    Add(d);
  } else if (type == "GUILD_DELETE") {
    // unavailable: an outage, the guild is still ours.
    if (!BoolField(d, "unavailable")) {
      if (auto id = common::ParseUint64(StringField(d, "id"))) ids.erase(*id);
    }
  } else {
    return;
  }
  count = ids.size();
}

void GuildCount::Add(const Json& guild) {
  if (!guild.is_object()) return;
  if (auto id = common::ParseUint64(StringField(guild, "id"))) ids.insert(*id);
}

void CloseShards(std::vector<Shard>& shards, int code) {
  // Each Close waits for its own connection; all of them at once keep the wait short.
  std::vector<std::thread> closers;
  for (Shard& sh : shards) {
    if (!sh.gateway) continue;
    closers.emplace_back([g = sh.gateway.get(), code] { g->Close(code); });
    // Batches bound the threads: 40 connections close as 16, 16 and 8. Joining must precede
    // clear(), as destroying a joinable std::thread terminates the process.
    if (closers.size() >= 16) {
      for (auto& t : closers) t.join();
      closers.clear();
    }
  }
  for (auto& t : closers) t.join();
}

}  // namespace discord
