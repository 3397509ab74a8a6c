// The session's shard pieces offline: GET /gateway/bot's answer, the shards a process runs and a
// shard's guild count.

#include "discord/shards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace discord {
namespace {

// A missing or empty url fails the parse. The shard count is kept within 1 to 65536: missing or 0
// gives 1, and 99999999 gives 65536. A missing session_start_limit is no error and leaves limit
// empty.
TEST(Discovery, ReadsTheURLTheCountAndTheLimit) {
  struct Case {
    const char* body;
    bool ok;
    int shards;
    bool limit;
  } cases[] = {
      {R"({"url":"wss://g","shards":3,"session_start_limit":{"total":1000,"remaining":990,)"
       R"("reset_after":5,"max_concurrency":2}})",
       true, 3, true},
      {R"({"url":"wss://g"})", true, 1, false},
      {R"({"url":"wss://g","shards":0})", true, 1, false},
      {R"({"url":"wss://g","shards":99999999})", true, 65536, false},
      {R"({"shards":2})", false, 0, false},
      {R"({"url":""})", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto d = ParseDiscovery(Json::parse(c.body));
    ASSERT_EQ(d.ok(), c.ok);
    // A failed parse holds no value to read, so the 0 and false in those rows are never compared.
    if (!c.ok) continue;
    EXPECT_EQ(d->url, "wss://g");
    EXPECT_EQ(d->shards, c.shards);
    EXPECT_EQ(d->limit.has_value(), c.limit);
  }
}

TEST(ShardIDs, AreTheWantedOnesBelowTheCountOrAll) {
  EXPECT_EQ(ShardIDs(3, {}), (std::vector<int>{0, 1, 2}));
  // The order asked for is kept, not sorted.
  EXPECT_EQ(ShardIDs(4, {3, 1}), (std::vector<int>{3, 1}));
  // With a count of 2 the valid ids are 0 and 1, so 2, -1 and 5 are dropped.
  EXPECT_EQ(ShardIDs(2, {1, 2, -1, 5}), (std::vector<int>{1}));
  // A list with no valid id gives no shards, unlike the empty list above, which gives all of them.
  EXPECT_TRUE(ShardIDs(2, {4}).empty());
}

TEST(GuildCount, FollowsReadyCreatesAndDeletesButNotOutages) {
  GuildCount g;
  // The entry with id "x" and the bare 7 are passed over without spoiling the two good ones.
  g.Apply("READY", Json::parse(R"({"guilds":[{"id":"1"},{"id":"2"},{"id":"x"},7]})"));
  EXPECT_EQ(g.count.load(), 2u);
  g.Apply("GUILD_CREATE", Json::parse(R"({"id":"3"})"));
  // The same guild twice counts once: 2 from READY plus 1 makes 3, not 4.
  g.Apply("GUILD_CREATE", Json::parse(R"({"id":"3"})"));
  EXPECT_EQ(g.count.load(), 3u);
  g.Apply("GUILD_DELETE", Json::parse(R"({"id":"1","unavailable":true})"));
  EXPECT_EQ(g.count.load(), 3u) << "an outage keeps the guild";
  g.Apply("GUILD_DELETE", Json::parse(R"({"id":"1"})"));
  EXPECT_EQ(g.count.load(), 2u);
  g.Apply("READY", Json::parse(R"({"guilds":[]})"));
  EXPECT_EQ(g.count.load(), 0u) << "a new session counts afresh";
}

}  // namespace
}  // namespace discord
