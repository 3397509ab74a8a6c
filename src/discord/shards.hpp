#pragma once

// The pieces of a session's shards that need no session: what GET /gateway/bot answered, the
// shard ids a process runs, one shard's guild count and connection, and closing many at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "discord/gateway.hpp"
#include "discord/json.hpp"

namespace discord {

// What GET /gateway/bot answered.
struct Discovery {
  std::string url;
  int shards = 1;  // Discord's recommended count, within [1, 65536]
  std::optional<SessionStartLimit> limit;
};

/// The answer of GET /gateway/bot; an error when it names no URL.
common::Result<Discovery> ParseDiscovery(const Json& gateway_bot);

/// The shards this process runs on `count`: `wanted` (SHARD_IDS) below the count, in its order,
/// or every shard when `wanted` is empty.
std::vector<int> ShardIDs(int count, const std::vector<int>& wanted);

// One shard's guilds, counted from its READY and GUILD_CREATE/GUILD_DELETE. Written only on the
// shard's I/O thread; the count is read by Stats.
struct GuildCount {
  std::unordered_set<std::uint64_t> ids;
  std::atomic<std::size_t> count{0};

  void Apply(const std::string& type, const Json& d);
  void Add(const Json& guild);
};

struct Shard {
  int id = 0;
  std::shared_ptr<GuildCount> guilds = std::make_shared<GuildCount>();
  std::unique_ptr<Gateway> gateway;
};

/// Closes every shard's connection with `code`, many at once (each Close waits for its own).
void CloseShards(std::vector<Shard>& shards, int code);

}  // namespace discord
