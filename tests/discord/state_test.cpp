/*
 * Feeds gateway events as JSON text to State::Apply and reads the result back through its getters,
 * then checks the avatar and gateway URL functions against tables of cases. Each State test builds
 * its own State, so nothing carries over between tests, but inside a test the order of events
 * matters. A guild has to arrive whole in GUILD_CREATE before its role events count, and the later
 * checks of a test rest on what the earlier events left in the cache.
 */
#include "discord/state.hpp"

#include <gtest/gtest.h>

#include "discord/gateway.hpp"
#include "discord/session.hpp"

namespace discord {
namespace {

Json P(const char* text) { return Json::parse(text); }

TEST(State, GuildCreateFillsChannelsAndRolesWithTheGuildsId) {
  State s;
  s.Apply("GUILD_CREATE", P(R"({"id":"9","name":"g",
      "roles":[{"id":"9","name":"@everyone","permissions":"0","position":0},
               {"id":"20","name":"top","permissions":"8","position":2},
               {"id":"10","name":"mid","permissions":"1099511627776","position":1}],
      "channels":[{"id":"100","type":0,"name":"general"},{"id":"101","type":2,"name":"voice"}]})"));
  auto c = s.GetChannel("100");
  ASSERT_TRUE(c);
  // The channels in the payload carry no guild_id of their own, so it has to be filled in from the
  // guild around them.
  EXPECT_EQ(c->guild_id, "9");
  EXPECT_EQ(c->name, "general");
  auto roles = s.GetGuildRoles("9");
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 3u);
  // Role 10 comes last in the payload but is expected in the middle, so the list is not in order
  // of arrival. Positions 0, 1, 2 give 9, 10, 20; sorting the ids as text would give 10, 20, 9 and
  // fail here.
  EXPECT_EQ((*roles)[1].id, "10");
  // This is 2^40, which a 32-bit permission field would lose.
  EXPECT_EQ((*roles)[1].permissions, 1099511627776ull);
  EXPECT_EQ(s.GetRole("9", "20")->name, "top");
  EXPECT_FALSE(s.GetRole("9", "21"));
  // An unknown guild gives no value rather than an empty list, so a caller can tell "not cached"
  // from "has no roles".
  EXPECT_FALSE(s.GetGuildRoles("8"));
}

TEST(State, KeepsOnlyTheGuildsItIsToldToKeep) {
  State s;
  // The filter is set before the first event, and Apply then has to pass over guild 8.
  s.KeepOnlyGuilds({"7", "9"});
  for (const char* id : {"7", "8", "9"}) {
    // Channel ids are the guild id with a 0 appended, so guild 8 owns channel 80 and guild 9 owns
    // channel 90.
    Json g = {{"id", id},
              {"roles", Json::array({{{"id", id}, {"name", "@everyone"}, {"permissions", "0"}}})},
              {"channels", Json::array({{{"id", std::string(id) + "0"}, {"type", 0}}})}};
    s.Apply("GUILD_CREATE", g);
  }
  EXPECT_TRUE(s.GetGuildRoles("7"));
  EXPECT_TRUE(s.GetGuildRoles("9"));
  EXPECT_TRUE(s.GetChannel("90"));
  EXPECT_FALSE(s.GetGuildRoles("8"));
  // GetChannel takes no guild id, so the channels of a guild that is not kept must stay out of the
  // cache too, not just its roles.
  EXPECT_FALSE(s.GetChannel("80"));
}

TEST(State, UpdatesDeletesAndLeavingAGuild) {
  State s;
  s.Apply("GUILD_CREATE", P(R"({"id":"9","roles":[{"id":"9","name":"@everyone"}],
      "channels":[{"id":"100","name":"general"}]})"));
  s.Apply("CHANNEL_CREATE", P(R"({"id":"102","guild_id":"9","name":"new","type":0})"));
  s.Apply("CHANNEL_UPDATE", P(R"({"id":"100","guild_id":"9","name":"renamed","type":0})"));
  EXPECT_EQ(s.GetChannel("100")->name, "renamed");
  s.Apply("CHANNEL_DELETE", P(R"({"id":"102","guild_id":"9"})"));
  EXPECT_FALSE(s.GetChannel("102"));
  s.Apply("GUILD_ROLE_CREATE", P(R"({"guild_id":"9","role":{"id":"30","name":"r","position":4}})"));
  s.Apply("GUILD_ROLE_UPDATE",
          P(R"({"guild_id":"9","role":{"id":"30","name":"r2","position":4}})"));
  EXPECT_EQ(s.GetRole("9", "30")->name, "r2");
  // A role delete names the role by role_id at the top level, while create and update carry a
  // whole role object.
  s.Apply("GUILD_ROLE_DELETE", P(R"({"guild_id":"9","role_id":"30"})"));
  EXPECT_FALSE(s.GetRole("9", "30"));
  // A role of a guild never seen whole would make a partial list look complete.
  s.Apply("GUILD_ROLE_CREATE", P(R"({"guild_id":"8","role":{"id":"31"}})"));
  EXPECT_FALSE(s.GetGuildRoles("8"));
  // An outage keeps the cache; leaving the guild drops it.
  s.Apply("GUILD_DELETE", P(R"({"id":"9","unavailable":true})"));
  EXPECT_TRUE(s.GetChannel("100"));
  // This event has no roles or channels. Taking it for a full guild would replace the cached lists
  // with empty ones.
  s.Apply("GUILD_CREATE", P(R"({"id":"9","unavailable":true})"));
  EXPECT_TRUE(s.GetChannel("100"));
  s.Apply("GUILD_DELETE", P(R"({"id":"9"})"));
  // Channel 100 got no delete event of its own; it goes because its guild went.
  EXPECT_FALSE(s.GetChannel("100"));
  EXPECT_FALSE(s.GetGuildRoles("9"));
}

TEST(State, MalformedEventsAreIgnored) {
  State s;
  // Each event name meets each payload, 20 pairs in all, on one State, so a later event also runs
  // on whatever an earlier one left behind.
  for (const char* ev : {"GUILD_CREATE", "CHANNEL_CREATE", "GUILD_ROLE_CREATE", "GUILD_DELETE"}) {
    for (const char* d : {"null", "[]", "{}", R"({"id":5,"roles":"x","channels":[1,{}]})",
                          R"({"guild_id":"9","role":null})"}) {
      EXPECT_NO_THROW(s.Apply(ev, P(d))) << ev << " " << d;
    }
  }
  // The loop ends with GUILD_DELETE events, one of them for id 5, so the guild is created again
  // before it is looked up.
  s.Apply("GUILD_CREATE", P(R"({"id":5,"roles":"x","channels":[1,{}]})"));
  EXPECT_TRUE(s.GetGuildRoles("5"));  // the integer id is read as its decimal text
  // The guild is known although its roles were the string "x": the bad field counts as an empty
  // list and does not reject the event.
  EXPECT_TRUE(s.GetGuildRoles("5")->empty());
}

// A user with an avatar hash gets the hashed image, as .gif when the hash starts with "a_" and as
// .png otherwise. Without a hash, discriminator "0" picks the default image from the id as (id >>
// 22) % 6, and another number picks it modulo 5: 4821 % 5 = 1 and 0007 gives 7 % 5 = 2. Text that
// is no number, or an empty id, gives image 0.
TEST(AvatarURL, Forms) {
  struct Case {
    const char* id;
    const char* discriminator;
    const char* avatar;
    const char* want;
  };
  const Case cases[] = {
      {"300000000000000001", "0", "8342729096ea3675442027381ff50dfe",
       "https://cdn.discordapp.com/avatars/300000000000000001/8342729096ea3675442027381ff50dfe.png"
       "?size=256"},
      {"300000000000000001", "0", "a_1234",
       "https://cdn.discordapp.com/avatars/300000000000000001/a_1234.gif?size=256"},
      // (1200000000000000001 >> 22) % 6 = 286102294921 % 6 = 1
      {"1200000000000000001", "0", "", "https://cdn.discordapp.com/embed/avatars/1.png?size=256"},
      // The top bits of an id beyond int64 must survive: (2^64-1 >> 22) % 6 = 4398046511103 % 6 = 3
      {"18446744073709551615", "0", "", "https://cdn.discordapp.com/embed/avatars/3.png?size=256"},
      {"1", "4821", "", "https://cdn.discordapp.com/embed/avatars/1.png?size=256"},
      {"1", "0007", "", "https://cdn.discordapp.com/embed/avatars/2.png?size=256"},
      {"1", "", "", "https://cdn.discordapp.com/embed/avatars/0.png?size=256"},
      {"1", "abc", "", "https://cdn.discordapp.com/embed/avatars/0.png?size=256"},
      {"", "0", "", "https://cdn.discordapp.com/embed/avatars/0.png?size=256"},
  };
  for (const Case& c : cases) {
    User u;
    u.id = c.id;
    u.discriminator = c.discriminator;
    u.avatar = c.avatar;
    EXPECT_EQ(AvatarURL("https://cdn.discordapp.com", u, "256"), c.want) << c.id << " " << c.avatar;
  }
  User u;
  u.id = "5";
  u.avatar = "h";
  // Base and size come from the arguments, so a local server can take the place of the CDN.
  EXPECT_EQ(AvatarURL("http://127.0.0.1:9", u, "64"), "http://127.0.0.1:9/avatars/5/h.png?size=64");
}

// Without a port, wss gives 443, and without a path the target starts at "/". An IPv6 host loses
// its brackets, and a query that already has v and encoding is not given them twice.
TEST(GatewayURL, AddsTheQueryAndKeepsTheRest) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://gateway.discord.gg", true, "gateway.discord.gg", "443", "/?v=10&encoding=json"},
      {"wss://gateway-us-east1-b.discord.gg/", true, "gateway-us-east1-b.discord.gg", "443",
       "/?v=10&encoding=json"},
      {"ws://127.0.0.1:4000/gateway-resume", false, "127.0.0.1", "4000",
       "/gateway-resume?v=10&encoding=json"},
      {"ws://[::1]:5/x?v=10&encoding=json", false, "::1", "5", "/x?v=10&encoding=json"},
  };
  for (const Case& c : cases) {
    auto u = ParseGatewayURL(c.url);
    // This has to be fatal, since the lines below read through u.
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  // Another scheme is refused, and so is an address without a host.
  EXPECT_FALSE(ParseGatewayURL("https://gateway.discord.gg").ok());
  EXPECT_FALSE(ParseGatewayURL("wss://").ok());
}

}  // namespace
}  // namespace discord
