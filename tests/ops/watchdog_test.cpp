// When the service manager's watchdog is fed: only while every shard carries a live session or
// is reconnecting within the bound.

#include <gtest/gtest.h>

#include <vector>

#include "discord/session.hpp"
#include "ops/service.hpp"

namespace ops {
namespace {

using std::chrono::milliseconds;

TEST(GatewayAlive, EveryShardLiveOrReconnectingWithinTheBound) {
  constexpr milliseconds kBound{300000};
  struct Case {
    const char* name;
    std::vector<milliseconds> down_for;  // one per shard; zero = live
    bool alive;
  } cases[] = {
      {"no shards in the snapshot", {}, true},
      {"one live shard", {milliseconds(0)}, true},
      {"one shard reconnecting", {milliseconds(20000)}, true},
      {"one shard deaf past the bound", {kBound}, false},
      {"one of three deaf past the bound", {milliseconds(0), kBound * 2, milliseconds(0)}, false},
      {"three live or reconnecting",
       {milliseconds(0), kBound - milliseconds(1), milliseconds(5)},
       true},
  };
  for (const Case& c : cases) {
    discord::SessionStats st;
    for (std::size_t i = 0; i < c.down_for.size(); ++i) {
      discord::ShardStats sh;
      sh.id = static_cast<int>(i);
      sh.running = true;
      sh.ready = c.down_for[i].count() == 0;
      sh.down_for = c.down_for[i];
      st.shards.push_back(sh);
    }
    EXPECT_EQ(GatewayAlive(st, kBound), c.alive) << c.name;
  }
}

}  // namespace
}  // namespace ops
