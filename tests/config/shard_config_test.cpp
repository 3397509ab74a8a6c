// SHARD_COUNT and SHARD_IDS: what an operator may write, and the one clear error for each
// mistake that would otherwise split the guilds wrongly across processes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/fake_env.hpp"

namespace config {
namespace {

using config::testing::MapEnvironment;

// Both ends are included, so Range(0, 15) gives sixteen ids; a `from` above `to` gives an empty
// vector.
std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(ShardConfig, UnsetOrEmptyLeavesTheCountToDiscord) {
  // A variable set to "" must act like one that is not set at all: no count, no ids and no error.
  for (const auto& vars :
       {std::map<std::string, std::string>{},
        std::map<std::string, std::string>{{"SHARD_COUNT", ""}},
        std::map<std::string, std::string>{{"SHARD_COUNT", ""}, {"SHARD_IDS", ""}}}) {
    MapEnvironment env(vars);
    auto sc = LoadShardConfig(env);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    EXPECT_FALSE(sc->count.has_value());
    EXPECT_TRUE(sc->ids.empty());
  }
}

TEST(ShardConfig, AcceptedForms) {
  struct Case {
    std::string count, ids;
    std::vector<int> want;
  };
  // An empty id list stands for every shard, so a count of 16 gives 0 to 15. The ids come back in
  // ascending order whatever order they were written in ("8-11,0-3" starts at 0), and spaces
  // around an item or the count are ignored.
  const Case cases[] = {
      {"16", "", Range(0, 15)},
      {"1", "", {0}},
      {"16", "0-15", Range(0, 15)},
      {"16", "0,2,4", {0, 2, 4}},
      {"16", "8-11,0-3", {0, 1, 2, 3, 8, 9, 10, 11}},
      {"16", " 3 , 5-6 ", {3, 5, 6}},
      {"16", "7-7", {7}},
      {" 4 ", "3", {3}},
  };
  for (const Case& c : cases) {
    // Both names are present in every case, so an empty `ids` tests SHARD_IDS set to "" and not a
    // missing variable.
    MapEnvironment env({{"SHARD_COUNT", c.count}, {"SHARD_IDS", c.ids}});
    auto sc = LoadShardConfig(env);
    ASSERT_TRUE(sc.ok()) << c.count << " / " << c.ids << ": " << sc.error().message();
    // std::stoi skips leading spaces and stops at the trailing one, so " 4 " gives the expected
    // count 4.
    EXPECT_EQ(sc->count, std::optional<int>(std::stoi(c.count))) << c.ids;
    EXPECT_EQ(sc->ids, c.want) << c.count << " / " << c.ids;
  }
}

TEST(ShardConfig, MalformedValuesAreRefusedWithTheirName) {
  struct Case {
    std::string count, ids, error_has;
  };
  // Ids run from 0 to count - 1, so with 16 shards the id 16 is refused both alone and as the end
  // of "0-16". In "0-3,2" the range already covers 2, which makes it a duplicate.
  const Case cases[] = {
      {"", "0-3", "SHARD_IDS is set without SHARD_COUNT"},
      {"0", "", "SHARD_COUNT must be a whole number from 1"},
      {"-2", "", "SHARD_COUNT must be a whole number"},
      {"+2", "", "SHARD_COUNT must be a whole number"},
      {"four", "", "\"four\""},
      {"16x", "", "SHARD_COUNT must be a whole number"},
      {"99999999999", "", "SHARD_COUNT must be a whole number"},
      {"16", "0-16", "lists shard 16 but SHARD_COUNT is 16"},
      {"16", "16", "lists shard 16"},
      {"16", "5-2", "runs backwards"},
      {"16", "0,,2", "empty item"},
      {"16", "0,", "empty item"},
      {"16", "a-b", "neither a shard id nor a range"},
      {"16", "1-", "neither a shard id nor a range"},
      {"16", "-1", "neither a shard id nor a range"},
      {"16", "0-3,2", "lists shard 2 twice"},
      {"16", "1 2", "neither a shard id nor a range"},
  };
  for (const Case& c : cases) {
    MapEnvironment env({{"SHARD_COUNT", c.count}, {"SHARD_IDS", c.ids}});
    auto sc = LoadShardConfig(env);
    ASSERT_FALSE(sc.ok()) << c.count << " / " << c.ids;
    // Only a part of the message is compared, so the text around it may change without breaking
    // the case.
    EXPECT_NE(sc.error().message().find(c.error_has), std::string::npos)
        << c.count << " / " << c.ids << ": " << sc.error().message();
  }
}

TEST(ShardConfig, TheIdentifyWindowIsOptionalAndBounded) {
  MapEnvironment unset;
  EXPECT_FALSE(LoadShardConfig(unset)->identify_window_ms.has_value());
  MapEnvironment short_window(
      std::map<std::string, std::string>{{"SHARD_IDENTIFY_WINDOW_MS", "250"}});
  EXPECT_EQ(LoadShardConfig(short_window)->identify_window_ms, std::optional<int>(250));
  // The window is a plain whole number of milliseconds: a unit ("5s") or a fraction ("1.5") is
  // refused, and so are -1 and 60001.
  for (const char* bad : {"-1", "60001", "5s", "1.5"}) {
    MapEnvironment env(std::map<std::string, std::string>{{"SHARD_IDENTIFY_WINDOW_MS", bad}});
    auto sc = LoadShardConfig(env);
    ASSERT_FALSE(sc.ok()) << bad;
    EXPECT_NE(sc.error().message().find("SHARD_IDENTIFY_WINDOW_MS"), std::string::npos);
  }
}

}  // namespace
}  // namespace config
