/*
 * Checks the parts behind the web leaderboard one at a time on plain values, without starting a
 * server. Cursor text links several of them: the request parser returns it percent-decoded, the
 * codec turns it into a ranking key with an optional rank, and the renderer puts it into the link
 * to the next page. The other tests cover the member cache, the rate limit per client, the image
 * origin and the guild list in the settings. Where expiry or refill is tested, the clock is a
 * local variable moved by hand, so nothing sleeps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "config/fake_env.hpp"
#include "web/board.hpp"
#include "web/client_limiter.hpp"
#include "web/cursor.hpp"
#include "web/render.hpp"
#include "web/request.hpp"
#include "web/user_cache.hpp"

namespace {

using std::chrono::seconds;

// The status tells apart a path that belongs to some other handler (-1), a board path of the wrong
// shape (404) and a bad guild id or query (400). A shared prefix is not enough to claim a path:
// /leaderboards/1 gives -1, while /leaderboard/1/2 gives 404.
TEST(WebRequestTest, ParsesTheBoardAddressesStrictly) {
  struct Case {
    std::string path;
    std::string query;
    int status;  // 0 ok, -1 not the board's
  };
  // Numbers have one accepted spelling, so 01, +5 and 050 are refused, as is an id too large for
  // int64. A query is refused as a whole for an empty piece (limit=5&), a repeated or unknown
  // name, or after together with before.
  const std::vector<Case> cases = {
      {"/leaderboard/900000000000000001", "", 0},
      {"/api/leaderboard/900000000000000001", "limit=100&after=1.2.3", 0},
      {"/api/leaderboard/900000000000000001", "after=-1.0.3", 0},
      {"/api/leaderboard/900000000000000001", "after=1%2E2.3", 0},
      {"/leaderboard.css", "", 0},
      {"/metrics", "", -1},
      {"/leaderboards/1", "", -1},
      {"/leaderboard", "", 404},
      {"/leaderboard/1/2", "", 404},
      {"/leaderboard/", "", 400},
      {"/leaderboard/abc", "", 400},
      {"/leaderboard/01", "", 400},
      {"/leaderboard/-1", "", 400},
      {"/leaderboard/99999999999999999999", "", 400},
      {"/leaderboard/1", "limit=", 400},
      {"/leaderboard/1", "limit=+5", 400},
      {"/leaderboard/1", "limit=050", 400},
      {"/leaderboard/1", "limit=5&", 400},
      {"/leaderboard/1", "&limit=5", 400},
      {"/leaderboard/1", "limit", 400},
      {"/leaderboard/1", "after=", 400},
      {"/leaderboard/1", "after=%zz", 400},
      {"/leaderboard/1", "after=%2", 400},
      {"/leaderboard/1", "after=1.2.3&after=1.2.3", 400},
      {"/leaderboard/1", "after=1.2.3&before=1.2.3", 400},
      {"/leaderboard/1", "offset=50", 400},
      {"/leaderboard/1", "after=" + std::string(200, '1'), 400},
      {"/leaderboard.css", "v=1", 400},
  };
  for (const Case& c : cases) {
    const web::ParsedRequest p = web::ParseRequest(c.path, c.query);
    EXPECT_EQ(p.status, c.status) << c.path << "?" << c.query << " -> " << p.message;
  }
  // The cases above look at the status alone; this one checks the parsed fields. %2E is an encoded
  // dot, so before must come out as 1.2.3, the form the cursor codec reads.
  const auto p = web::ParseRequest("/api/leaderboard/42", "limit=7&before=1%2E2.3");
  EXPECT_EQ(p.request.resource, web::Resource::kJSON);
  EXPECT_EQ(p.request.guild_id, 42);
  EXPECT_EQ(p.request.limit, 7);
  EXPECT_TRUE(p.request.limit_given);
  EXPECT_EQ(p.request.before.value_or(""), "1.2.3");
  // With no limit in the query the default applies, so callers can use the field without checking
  // limit_given.
  EXPECT_EQ(web::ParseRequest("/leaderboard/42", "").request.limit, web::kDefaultLimit);
}

TEST(WebCursorTest, RoundTripsAndOnlyVouchesForItsOwnRanks) {
  const web::CursorCodec codec("key one");
  const web::CursorCodec other("key two");
  // The guild, 7, is passed to Encode and again to Decode rather than read back from the text. The
  // negative level shows that a leading minus survives the round trip.
  const std::string c = codec.Encode(7, {-3, 40, 310000000000000002}, 51);
  auto back = codec.Decode(7, c);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->key.Level, -3);
  EXPECT_EQ(back->key.XP, 40);
  EXPECT_EQ(back->key.UserID, 310000000000000002);
  EXPECT_EQ(back->rank, 51);
  // Another key, another guild or an altered rank: the key still pages, the rank is not trusted.
  for (const auto& [guild, text, by] :
       std::vector<std::tuple<std::int64_t, std::string, const web::CursorCodec*>>{
           {7, c, &other},
           {8, c, &codec},
           {7, "-3.40.310000000000000002.1" + c.substr(c.rfind('.')), &codec}}) {
    // In the third case the rank 51 becomes 1 while the last part, taken from the final dot on,
    // stays as it was, so the two no longer match. Decoding must still succeed with the same user
    // id: a mismatch costs the rank, not the page.
    auto d = by->Decode(guild, text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(d->key.UserID, 310000000000000002);
    EXPECT_FALSE(d->rank.has_value()) << text;
  }
  // Three parts, level, XP and user id, make a complete cursor; it carries no rank, so there is
  // none to report.
  auto plain = codec.Decode(7, "5.0.12");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->rank.has_value());
  for (const char* bad :
       {"", "1.2", "1.2.3.4", "1.2.0", "1.2.-5", "01.2.3", "-0.2.3", "+1.2.3", "1..3",
        "1.2.3.0.0123456789abcdef", "1.2.3.4.abc", "a.b.c", "1.2.99999999999999999999"}) {
    EXPECT_FALSE(codec.Decode(7, bad).ok()) << bad;
  }
}

TEST(WebRenderTest, EscapesEveryUserTextAndShowsUnknownMembersByMention) {
  EXPECT_EQ(web::EscapeHTML("<script>\"a\" & 'b'</script>"),
            "&lt;script&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/script&gt;");
  web::Page page;
  page.guild_id = 1;
  web::PageEntry known;
  known.rank = 1;
  known.user_id = 11;
  known.level = 3;
  known.xp = 140;  // stored outside the bot: the bar stays full, the text says what is stored
  known.known = true;
  known.display_name = "<img src=x onerror=alert(1)>";
  known.username = "\"quote";
  known.avatar_url = "https://cdn.example/avatars/11/x.png?size=64&a=\"";
  // The known flag and both names keep their defaults here, so the row has to fall back to the
  // mention, which appears escaped as &lt;@22&gt;.
  web::PageEntry unknown;
  unknown.rank = 2;
  unknown.user_id = 22;
  unknown.xp = 7;
  unknown.avatar_url = "https://cdn.example/embed/avatars/0.png?size=64";
  page.entries = {known, unknown};
  // The second reward has an empty role name, so the page must show its id instead, as role 77.
  page.rewards = {{5, 55, "<Mods>"}, {10, 77, ""}};
  page.next = "1.2.3";
  const std::string html = web::RenderHTML(page);
  EXPECT_EQ(html.find("<img src=x"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(html.find("@&quot;quote"), std::string::npos);
  // The final plain quote in the pattern is the one that closes the attribute. The quote inside
  // the URL must appear before it as &quot;, or it would end the attribute early.
  EXPECT_NE(html.find("size=64&amp;a=&quot;\""), std::string::npos);
  EXPECT_NE(html.find("&lt;@22&gt;"), std::string::npos);
  // The bar's value is capped at its maximum, 140 becoming 100, while the text beside it keeps the
  // stored 140.
  EXPECT_NE(html.find("<progress max=\"100\" value=\"100\">140 / 100 XP"), std::string::npos);
  EXPECT_NE(html.find("<progress max=\"100\" value=\"7\">"), std::string::npos);
  EXPECT_NE(html.find("&lt;Mods&gt;"), std::string::npos);
  EXPECT_NE(html.find("role 77"), std::string::npos);
  EXPECT_NE(html.find("href=\"/leaderboard/1?after=1.2.3\""), std::string::npos);
  // Just next was set on the page, so a link to a previous page must not appear.
  EXPECT_EQ(html.find("rel=\"prev\""), std::string::npos);
  // No script, no inline style: the policy forbids both and the page needs neither.
  EXPECT_EQ(html.find("style="), std::string::npos);
}

// Names of any length would let a few authors fill the memory and the pages: the cache keeps
// Discord's lengths (characters, cut at a character's boundary) and only an avatar hash.
TEST(WebUserCacheTest, KeepsDiscordsLengthsAndOnlyValidAvatarHashes) {
  // The limit of 32 falls inside the accented letters: 31 x's and one two-byte letter are 32
  // characters but 33 bytes. Cutting at 32 bytes would leave half a letter, which is not valid
  // UTF-8.
  const std::string long_name =
      std::string(31, 'x') + "\xC3\xA9\xC3\xA9" + std::string(1 << 20, 'y');
  const std::string hash = "8342729096ea3675442027381ff50dfe";
  struct Case {
    std::string username, global_name, avatar;
    std::string want_username, want_global_name, want_avatar;
  };
  // An avatar is kept when it is 32 lowercase hex digits, with or without a_ in front. Anything
  // else becomes empty rather than being shortened, and the user is still stored with its names.
  const std::vector<Case> cases = {
      {"ada", "Ada", hash, "ada", "Ada", hash},
      {long_name, long_name, "a_" + hash, std::string(31, 'x') + "\xC3\xA9",
       std::string(31, 'x') + "\xC3\xA9", "a_" + hash},
      {std::string(32, 'z'), "", "", std::string(32, 'z'), "", ""},
      {"u", "g", std::string(1 << 20, 'a'), "u", "g", ""},
      {"u", "g", hash + "0", "u", "g", ""},
      {"u", "g", "8342729096EA3675442027381FF50DFE", "u", "g", ""},
      {"u", "g", "b_" + hash, "u", "g", ""},
      {"u", "g", "../../x", "u", "g", ""},
  };
  web::UserCache cache;
  std::int64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    discord::User u;
    u.id = std::to_string(id);
    u.username = c.username;
    u.global_name = c.global_name;
    u.avatar = c.avatar;
    // This field is cut as well, to four characters, so a megabyte of digits comes back as 1111.
    u.discriminator = std::string(1 << 20, '1');
    cache.Put(u);
    const auto got = cache.Get(id);
    ASSERT_EQ(got.state, web::UserCache::State::kKnown);
    EXPECT_EQ(got.user.username, c.want_username) << id;
    EXPECT_EQ(got.user.global_name, c.want_global_name) << id;
    EXPECT_EQ(got.user.avatar, c.want_avatar) << id;
    EXPECT_EQ(got.user.discriminator, "1111") << id;
  }
}

TEST(WebUserCacheTest, EvictsTheLeastRecentlyUsedAndExpires) {
  auto now = std::chrono::steady_clock::time_point{};
  web::UserCacheOptions o;
  o.capacity = 2;
  o.ttl = seconds(100);
  o.miss_ttl = seconds(10);
  o.max_pending = 1;
  // The lambda captures now by reference, so each later += is seen by the cache at its next call.
  o.now = [&] { return now; };
  web::UserCache cache(o);
  const auto user = [](std::string id, bool bot = false) {
    discord::User u;
    u.id = std::move(id);
    u.username = "u" + u.id;
    u.bot = bot;
    return u;
  };
  cache.Put(user("1"));
  cache.Put(user("2"));
  EXPECT_EQ(cache.Get(1).state, web::UserCache::State::kKnown);  // 1 is now the most recent
  // The capacity is 2 and the Get above refreshed 1, so adding 3 pushes out 2, although 1 was
  // stored first.
  cache.Put(user("3"));
  EXPECT_EQ(cache.Get(2).state, web::UserCache::State::kUnknown);
  EXPECT_EQ(cache.Get(1).user.username, "u1");
  cache.Put(user("4", true));  // bots are never ranked
  // Neither the bot nor the id that is not a number takes a slot, so the size stays at 2 with 1
  // and 3 still held.
  cache.Put(user("not-a-number"));
  EXPECT_EQ(cache.size(), 2u);
  cache.PutMissing(5);
  EXPECT_EQ(cache.Get(5).state, web::UserCache::State::kMissing);
  // A miss lives 10 seconds and a user 100. At 11 seconds the miss for 5 has lapsed and user 1
  // remains; at 111 seconds user 1 has lapsed too.
  now += seconds(11);
  EXPECT_EQ(cache.Get(5).state, web::UserCache::State::kUnknown);
  EXPECT_EQ(cache.Get(1).state, web::UserCache::State::kKnown);
  now += seconds(100);
  EXPECT_EQ(cache.Get(1).state, web::UserCache::State::kUnknown);
  // BeginLookup returns true to the one caller that should do the lookup. A second call for 8 is
  // refused because it is already running, and 9 because max_pending is 1; EndLookup frees the
  // place.
  EXPECT_TRUE(cache.BeginLookup(8));
  EXPECT_FALSE(cache.BeginLookup(8));
  EXPECT_FALSE(cache.BeginLookup(9));  // max_pending
  cache.EndLookup(8);
  EXPECT_TRUE(cache.BeginLookup(9));
}

TEST(WebClientLimiterTest, RefillsPerClientAndNamesTheWait) {
  auto now = std::chrono::steady_clock::time_point{};
  web::ClientLimiterOptions o;
  o.burst = 3;
  o.per_second = 0.5;
  o.max_clients = 2;
  o.now = [&] { return now; };
  web::ClientLimiter limiter(o);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.Take("a"), 0);
  // Take returns 0 when the request may pass, otherwise the seconds to wait. At 0.5 tokens a
  // second the next one is 2 seconds away.
  EXPECT_EQ(limiter.Take("a"), 2);
  EXPECT_EQ(limiter.Take("b"), 0);  // another client has its own bucket
  now += seconds(2);
  // The refused call above took nothing from the bucket: after 2 seconds exactly one token is
  // there, and the call after it must wait 2 seconds again.
  EXPECT_EQ(limiter.Take("a"), 0);
  EXPECT_EQ(limiter.Take("a"), 2);
}

// Touching many other addresses must not give a client that spent its burst a fresh one; a
// client whose bucket has filled up again may go, and newcomers then get buckets of their own.
TEST(WebClientLimiterTest, ManyOtherAddressesDoNotResetARecentClient) {
  auto now = std::chrono::steady_clock::time_point{};
  web::ClientLimiterOptions o;
  o.burst = 30;
  o.per_second = 1;
  o.max_clients = 64;
  o.now = [&] { return now; };
  web::ClientLimiter limiter(o);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(limiter.Take("victim"), 0);
  int refused_newcomers = 0;
  // The comparison binds tighter than +=, so this counts refusals and does not add up waiting
  // times. The victim holds one of the 64 places, so 100 newcomers cannot all have a bucket of
  // their own.
  for (int i = 0; i < 100; ++i) refused_newcomers += limiter.Take("o" + std::to_string(i)) != 0;
  EXPECT_GT(limiter.Take("victim"), 0) << "its spent burst was forgotten";
  EXPECT_GT(refused_newcomers, 0) << "newcomers beyond the table share one bucket";
  // At one token a second a burst of 30 refills in 30 seconds, so 31 is enough even for the
  // victim's empty bucket.
  now += seconds(31);  // every bucket full again: they may all go
  for (int i = 0; i < 64; ++i) EXPECT_EQ(limiter.Take("n" + std::to_string(i)), 0) << i;
  EXPECT_EQ(limiter.Take("victim"), 0);
}

// The result is a bare origin, so the path /cdn/ is dropped and the port kept. Spaces, semicolons
// and quotes are refused because they have a meaning in a Content-Security-Policy: a semicolon
// would end the directive and start another, as in the script-src case.
TEST(WebImageSourceTest, NamesTheCdnOriginOrRefusesIt) {
  EXPECT_EQ(web::ImageSource("https://cdn.discordapp.com").value(), "https://cdn.discordapp.com");
  EXPECT_EQ(web::ImageSource("http://127.0.0.1:4242/cdn/").value(), "http://127.0.0.1:4242");
  for (const char* bad : {"", "cdn.discordapp.com", "ftp://x", "https://", "https://a b",
                          "https://x;script-src *", "https://u@host", "https://x'"}) {
    EXPECT_FALSE(web::ImageSource(bad).ok()) << bad;
  }
}

TEST(WebLeaderboardConfigTest, ParsesTheGuildListAndNeedsTheListener) {
  // These settings let the configuration load by itself, as the first case shows, so a failure in
  // a later case comes from the variables that case adds.
  constexpr const char* kFour = "BOT_TOKEN=t\nAPP_ID=1\nGUILD_ID=2\nDB_HOST=d\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::int64_t> guilds;
    std::string error;  // a piece of the error, empty when it loads
  };
  // An empty value counts as unset for both variables. Spaces around ids are trimmed and
  // duplicates dropped in order of first appearance, so " 3 , 1,3" gives 3, 1. One bad or empty
  // entry fails the whole load instead of being skipped.
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{{"WEB_LEADERBOARD", ""}}, {}, ""},
      {{{"WEB_LEADERBOARD", "900000000000000001"}, {"HTTP_ADDR", "127.0.0.1:9464"}},
       {900000000000000001},
       ""},
      {{{"WEB_LEADERBOARD", " 3 , 1,3"}, {"HTTP_ADDR", "127.0.0.1:1"}}, {3, 1}, ""},
      {{{"WEB_LEADERBOARD", "1"}}, {}, "WEB_LEADERBOARD is set but HTTP_ADDR is not"},
      {{{"WEB_LEADERBOARD", "1"}, {"HTTP_ADDR", ""}}, {}, "HTTP_ADDR is not"},
      {{{"WEB_LEADERBOARD", "1,,2"}, {"HTTP_ADDR", "127.0.0.1:1"}}, {}, "an empty entry"},
      {{{"WEB_LEADERBOARD", "1,"}, {"HTTP_ADDR", "127.0.0.1:1"}}, {}, "an empty entry"},
      {{{"WEB_LEADERBOARD", "abc"}, {"HTTP_ADDR", "127.0.0.1:1"}}, {}, "\"abc\" is not a guild id"},
      {{{"WEB_LEADERBOARD", "0"}, {"HTTP_ADDR", "127.0.0.1:1"}}, {}, "not a guild id"},
      {{{"WEB_LEADERBOARD", "-5"}, {"HTTP_ADDR", "127.0.0.1:1"}}, {}, "not a guild id"},
      {{{"WEB_LEADERBOARD", "1;2"}, {"HTTP_ADDR", "127.0.0.1:1"}}, {}, "not a guild id"},
      {{{"WEB_LEADERBOARD", "99999999999999999999"}, {"HTTP_ADDR", "127.0.0.1:1"}},
       {},
       "not a guild id"},
  };
  for (const Case& c : cases) {
    config::testing::MapEnvironment env(c.env);
    auto cfg = config::LoadConfigFrom(kFour, env);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message();
      EXPECT_EQ(cfg->WebLeaderboardGuilds, c.guilds);
    } else {
      ASSERT_FALSE(cfg.ok());
      // rfind with position 0 can match only at the start, so this requires the message to begin
      // with the variable's name.
      EXPECT_EQ(cfg.error().message().rfind("WEB_LEADERBOARD", 0), 0u) << cfg.error().message();
      EXPECT_NE(cfg.error().message().find(c.error), std::string::npos) << cfg.error().message();
    }
  }
}

}  // namespace
