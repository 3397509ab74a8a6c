/*
 * Checks the rate limiting of REST calls without a network or real waiting: a clock moved by hand
 * makes each expected wait an exact number. A method and path become a Route, TryAcquire either
 * takes a slot and returns zero or returns how long to wait, and Update feeds the answer's headers
 * back into the limiter. Order matters in these tests, since every successful TryAcquire uses up a
 * slot that later lines count on. The remaining tests cover the helpers around this: counting
 * invalid requests, reading headers and bodies for a retry time, and wording HTTP errors.
 */
#include "discord/ratelimit.hpp"

#include <gtest/gtest.h>

#include "discord/rest.hpp"

namespace discord {
namespace {

using std::chrono::milliseconds;
using Clock = RateLimiter::Clock;

TEST(ClassifyRoute, KeysAndMajorParameters) {
  struct Case {
    const char* method;
    const char* path;
    const char* key;
    // The part of the path that splits one key into separate buckets, or "" if there is none. It
    // comes from the start of the path: /guilds/9/roles gives "guilds/9", but the guild inside
    // /applications/11/guilds/9 gives nothing. For webhooks it includes the token.
    const char* major;
    bool callback;
  };
  const Case cases[] = {
      {"POST", "/channels/900/messages", "POST /channels/{id}/messages", "channels/900", false},
      {"GET", "/channels/900", "GET /channels/{id}", "channels/900", false},
      {"PUT", "/guilds/9/members/3/roles/7", "PUT /guilds/{id}/members/{id}/roles/{id}", "guilds/9",
       false},
      {"GET", "/guilds/9/roles", "GET /guilds/{id}/roles", "guilds/9", false},
      {"POST", "/applications/11/guilds/9/commands", "POST /applications/{id}/guilds/{id}/commands",
       "", false},
      {"DELETE", "/applications/11/guilds/9/commands/5",
       "DELETE /applications/{id}/guilds/{id}/commands/{id}", "", false},
      {"POST", "/interactions/13/tok.en/callback", "POST /interactions/{id}/{token}/callback",
       "interactions/13", true},
      {"GET", "/users/3", "GET /users/{id}", "", false},
      {"POST", "/users/@me/channels", "POST /users/@me/channels", "", false},
      {"GET", "/gateway/bot?x=1", "GET /gateway/bot", "", false},
      {"PATCH", "/webhooks/11/tok/messages/@original",
       "PATCH /webhooks/{id}/{token}/messages/@original", "webhooks/11/tok", false},
  };
  for (const Case& c : cases) {
    Route r = ClassifyRoute(c.method, c.path);
    EXPECT_EQ(r.key, c.key) << c.path;
    EXPECT_EQ(r.major, c.major) << c.path;
    EXPECT_EQ(r.interaction_callback, c.callback) << c.path;
    EXPECT_EQ(r.key.find("tok.en"), std::string::npos) << "tokens stay out of route keys";
    // Searched with its slashes, because the placeholder {token} itself contains "tok".
    EXPECT_EQ(r.key.find("/tok/"), std::string::npos) << "tokens stay out of route keys";
  }
}

class FakeClock {
 public:
  Clock::time_point now() const { return t_; }
  void Advance(Clock::duration d) { t_ += d; }
  // The function refers to this clock, so the clock must outlive the limiter that holds it. The
  // tests declare it first for that reason.
  RateLimiter::Now fn() {
    return [this] { return now(); };
  }

 private:
  // Starts an hour after the epoch, so looking back over a window of seconds or ten minutes does
  // not reach times before it.
  Clock::time_point t_ = Clock::time_point() + std::chrono::hours(1);
};

// Headers as an ordinary answer carries them, with reset_after in seconds: 2.5 becomes a wait of
// 2500 ms. The global flag, scope and retry time stay at their defaults.
RateLimitHeaders Bucket(const char* hash, int limit, int remaining, double reset_after) {
  RateLimitHeaders h;
  h.bucket = hash;
  h.limit = limit;
  h.remaining = remaining;
  h.reset_after = reset_after;
  return h;
}

TEST(RateLimiter, ExhaustedBucketWaitsForReset) {
  FakeClock clock;
  RateLimiter rl(clock.fn());
  Route r = ClassifyRoute("POST", "/channels/1/messages");
  // Nothing is known about the route's bucket before the first answer, so the request may go.
  EXPECT_EQ(rl.TryAcquire(r), Clock::duration::zero());
  rl.Update(r, 200, Bucket("abc", 5, 1, 2.5));
  EXPECT_EQ(rl.TryAcquire(r), Clock::duration::zero());  // the last one left
  EXPECT_EQ(rl.TryAcquire(r), milliseconds(2500));
  clock.Advance(milliseconds(2000));
  EXPECT_EQ(rl.TryAcquire(r), milliseconds(500));
  clock.Advance(milliseconds(500));
  EXPECT_EQ(rl.TryAcquire(r), Clock::duration::zero());  // refilled to the limit
  // The line above took the first of the 5 refilled slots, these take the other 4, and the next
  // call has to wait.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rl.TryAcquire(r), Clock::duration::zero()) << i;
  EXPECT_GT(rl.TryAcquire(r), Clock::duration::zero());
}

TEST(RateLimiter, MajorParameterSeparatesBucketsOfOneHash) {
  FakeClock clock;
  RateLimiter rl(clock.fn());
  Route a = ClassifyRoute("POST", "/channels/1/messages");
  Route b = ClassifyRoute("POST", "/channels/2/messages");
  // Leaves channel 1 with nothing for 10 s. Channel 2 has the same key and hash but another major
  // parameter, so it is not held.
  rl.Update(a, 200, Bucket("h", 5, 0, 10));
  EXPECT_GT(rl.TryAcquire(a), Clock::duration::zero());
  EXPECT_EQ(rl.TryAcquire(b), Clock::duration::zero());
  // The hash is remembered per route key, which both channels share.
  EXPECT_EQ(rl.BucketOf(a.key), std::optional<std::string>("h"));
}

TEST(RateLimiter, RoutesSharingAHashShareTheLimit) {
  FakeClock clock;
  RateLimiter rl(clock.fn());
  Route get = ClassifyRoute("GET", "/guilds/9/roles");
  Route put = ClassifyRoute("PUT", "/guilds/9/members/3/roles/7");
  rl.Update(get, 200, Bucket("shared", 10, 5, 1));
  // Both routes have the major parameter guilds/9 and now the same hash, so they use one bucket:
  // the PUT's answer empties it for the GET as well, although the GET's own answer had left 5.
  rl.Update(put, 200, Bucket("shared", 10, 0, 1));
  EXPECT_EQ(rl.TryAcquire(get), milliseconds(1000));
}

TEST(RateLimiter, GlobalLimitOfFiftyPerSecondSparesCallbacks) {
  FakeClock clock;
  RateLimiter rl(clock.fn());
  Route user = ClassifyRoute("GET", "/users/1");
  Route callback = ClassifyRoute("POST", "/interactions/1/t/callback");
  // The clock stands still and no answer names a bucket for this route, so just the global limit
  // can stop the 51st call. It waits until the sends at time zero are a second old.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(rl.TryAcquire(user), Clock::duration::zero()) << i;
  EXPECT_EQ(rl.TryAcquire(user), milliseconds(1000));
  EXPECT_EQ(rl.TryAcquire(callback), Clock::duration::zero());
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(rl.TryAcquire(user), Clock::duration::zero());
}

// A request that must leave room under the global limit waits while the room is not there, and
// for as long as it takes the sends in the way to leave the window.
TEST(RateLimiter, KeepingGlobalSlotsFreeWaitsForTheRoom) {
  FakeClock clock;
  // A limit of 5 in place of the default 50 keeps the sums small. The optional second argument of
  // TryAcquire is the number of slots that must stay free after the request itself.
  RateLimiter rl(clock.fn(), 5);
  Route user = ClassifyRoute("GET", "/users/1");
  ASSERT_EQ(rl.TryAcquire(user), Clock::duration::zero());
  clock.Advance(milliseconds(100));
  ASSERT_EQ(rl.TryAcquire(user, 2), Clock::duration::zero()) << "2 used, 2 kept free";
  clock.Advance(milliseconds(100));
  ASSERT_EQ(rl.TryAcquire(user), Clock::duration::zero());
  // 3 of 5 used: one more would leave only one free.
  EXPECT_EQ(rl.TryAcquire(user, 2), milliseconds(800)) << "until the first send is a second old";
  EXPECT_EQ(rl.TryAcquire(user), Clock::duration::zero()) << "nothing was taken by the refusal";
  // Four are used now, sent at 0, 100, 200 and 200 ms. With 2 kept free, at most 2 may be in the
  // window before this one, so the send at 100 ms has to leave too: 1100 - 200 = 900.
  EXPECT_EQ(rl.TryAcquire(user, 2), milliseconds(900)) << "until the second one is";
  clock.Advance(milliseconds(900));
  EXPECT_EQ(rl.TryAcquire(user, 2), Clock::duration::zero());
}

TEST(RateLimiter, Global429BlocksEveryRouteButCallbacks) {
  FakeClock clock;
  RateLimiter rl(clock.fn());
  Route a = ClassifyRoute("GET", "/users/1");
  Route b = ClassifyRoute("POST", "/channels/5/messages");
  Route callback = ClassifyRoute("POST", "/interactions/1/t/callback");
  RateLimitHeaders h;
  h.global = true;
  // The headers name no bucket; the last argument marks the limit as global. That is why route b,
  // which had no answer of its own, waits the full 1500 ms.
  rl.Update(a, 429, h, milliseconds(1500), true);
  EXPECT_EQ(rl.TryAcquire(b), milliseconds(1500));
  EXPECT_EQ(rl.TryAcquire(callback), Clock::duration::zero());
  clock.Advance(milliseconds(1500));
  EXPECT_EQ(rl.TryAcquire(b), Clock::duration::zero());
}

TEST(RateLimiter, ABanOfTheAddressBlocksCallbacksToo) {
  FakeClock clock;
  RateLimiter rl(clock.fn());
  Route user = ClassifyRoute("GET", "/users/1");
  Route callback = ClassifyRoute("POST", "/interactions/1/t/callback");
  rl.BlockAll(milliseconds(2000));
  EXPECT_EQ(rl.TryAcquire(user), milliseconds(2000));
  EXPECT_EQ(rl.TryAcquire(callback), milliseconds(2000));
  rl.BlockAll(milliseconds(500));  // a shorter ban does not shorten the longer one
  clock.Advance(milliseconds(1500));
  // The first ban ends at 2000 ms and the clock is at 1500, so 500 ms are left. Had the second
  // call replaced it, the wait would be over by now.
  EXPECT_EQ(rl.TryAcquire(callback), milliseconds(500));
  clock.Advance(milliseconds(500));
  EXPECT_EQ(rl.TryAcquire(user), Clock::duration::zero());
  EXPECT_EQ(rl.TryAcquire(callback), Clock::duration::zero());
}

TEST(RateLimiter, Bucket429EmptiesOnlyThatBucket) {
  FakeClock clock;
  RateLimiter rl(clock.fn());
  Route a = ClassifyRoute("POST", "/channels/5/messages");
  Route other = ClassifyRoute("GET", "/users/1");
  rl.Update(a, 429, Bucket("m", 5, 0, 0.25), milliseconds(250), false);
  EXPECT_EQ(rl.TryAcquire(a), milliseconds(250));
  EXPECT_EQ(rl.TryAcquire(other), Clock::duration::zero());
  // A 429 while requests were left (a sub-limit) holds back only the request itself.
  Route c = ClassifyRoute("POST", "/channels/6/messages");
  // Channel 6 has a bucket of its own under the same hash, and 3 requests are left in it, so the
  // 800 ms are not applied to the next request.
  rl.Update(c, 429, Bucket("m", 5, 3, 1), milliseconds(800), false);
  EXPECT_EQ(rl.TryAcquire(c), Clock::duration::zero());
}

TEST(RateLimiter, BucketsOfPastInteractionsAreDropped) {
  FakeClock clock;
  RateLimiter rl(clock.fn());
  for (int i = 0; i < 5000; ++i) {
    // Each interaction id is its own major parameter, so every round creates a new bucket. Without
    // a sweep there would be 5000 at the end.
    Route r = ClassifyRoute("POST", "/interactions/" + std::to_string(i) + "/t/callback");
    ASSERT_EQ(rl.TryAcquire(r), Clock::duration::zero());
    rl.Update(r, 204, Bucket("cb", 1, 0, 0.5));
    clock.Advance(milliseconds(100));
  }
  // Only the buckets of the last minute or so (600 at 10 per second) plus one sweep's worth.
  EXPECT_LT(rl.BucketCount(), 2000u);
}

TEST(InvalidRequestCounter, CountsTheLastTenMinutesOnly) {
  FakeClock clock;
  InvalidRequestCounter count(clock.fn());
  for (int i = 0; i < 3; ++i) count.Add();
  clock.Advance(std::chrono::minutes(5));
  count.Add();
  EXPECT_EQ(count.Count(), 4u);
  // 5:00 plus 4:59 makes the first three 9:59 old, so they still count.
  clock.Advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  EXPECT_EQ(count.Count(), 4u) << "the first three are 9:59 old";
  // At exactly ten minutes they drop out, which leaves the one added five minutes later.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(count.Count(), 1u);
  clock.Advance(std::chrono::hours(3));  // a long quiet spell empties it, however long
  EXPECT_EQ(count.Count(), 0u);
  // 10000 steps of 50 ms come to 500 s, less than the window, so none may expire or be lost to a
  // cap on the count.
  for (int i = 0; i < 10000; ++i) {
    count.Add();
    clock.Advance(milliseconds(50));
  }
  EXPECT_EQ(count.Count(), 10000u) << "8.3 minutes' worth";
}

TEST(CountsAsInvalid, UnauthorisedForbiddenAndTooManyButShared) {
  RateLimitHeaders none, shared, user;
  shared.scope = "shared";
  user.scope = "user";
  EXPECT_TRUE(CountsAsInvalid(401, none));
  // The shared scope excuses a 429 but not a 403.
  EXPECT_TRUE(CountsAsInvalid(403, shared));
  EXPECT_TRUE(CountsAsInvalid(429, none));
  EXPECT_TRUE(CountsAsInvalid(429, user));
  EXPECT_FALSE(CountsAsInvalid(429, shared));
  for (int status : {200, 204, 400, 404, 500, 502}) EXPECT_FALSE(CountsAsInvalid(status, none));
}

TEST(AdviseRetry, BodySecondsThenHeaderAndNonJSON) {
  RateLimitHeaders h;
  auto a = AdviseRetry(
      h, R"({"message":"You are being rate limited.","retry_after":0.457,"global":false})");
  EXPECT_EQ(a.wait, std::optional<milliseconds>(milliseconds(457)));  // seconds, not ms
  EXPECT_FALSE(a.global);
  auto g = AdviseRetry(h, R"({"retry_after":2,"global":true})");
  EXPECT_EQ(g.wait, std::optional<milliseconds>(milliseconds(2000)));
  EXPECT_TRUE(g.global);
  h.retry_after = 3;
  // The body is not JSON, so the wait comes from the header's 3 seconds.
  auto html = AdviseRetry(h, "<html><body>error code: 1015</body></html>");
  EXPECT_EQ(html.wait, std::optional<milliseconds>(milliseconds(3000)));
  auto none = AdviseRetry(RateLimitHeaders{}, "error code: 1015");
  // With neither a usable body nor a header the wait is empty, not zero, so a caller can tell
  // "unknown" from "at once".
  EXPECT_FALSE(none.wait);
}

TEST(ParseRateLimitHeaders, ReadsDiscordsHeaders) {
  auto h = ParseRateLimitHeaders({{"x-ratelimit-bucket", "abcd"},
                                  {"x-ratelimit-limit", "5"},
                                  {"x-ratelimit-remaining", "0"},
                                  {"x-ratelimit-reset-after", "1.234"},
                                  {"retry-after", "2"},
                                  {"x-ratelimit-scope", "global"}});
  EXPECT_EQ(h.bucket, std::optional<std::string>("abcd"));
  EXPECT_EQ(h.limit, std::optional<int>(5));
  EXPECT_EQ(h.remaining, std::optional<int>(0));
  EXPECT_DOUBLE_EQ(h.reset_after.value_or(0), 1.234);
  EXPECT_DOUBLE_EQ(h.retry_after.value_or(0), 2);
  // Derived from the scope value "global"; no separate header for it is passed here.
  EXPECT_TRUE(h.global);
  auto junk = ParseRateLimitHeaders({{"x-ratelimit-limit", "many"}, {"retry-after", "soon"}});
  // Values that are not numbers count as absent and do not turn into 0.
  EXPECT_FALSE(junk.limit);
  EXPECT_FALSE(junk.retry_after);
}

TEST(HTTPErrorText, DiscordBodiesAndOthers) {
  EXPECT_EQ(HTTPErrorText(403, R"({"message": "Missing Permissions", "code": 50013})"),
            R"(HTTP 403 Forbidden, {"message": "Missing Permissions", "code": 50013})");
  // The fields come out in a fixed order, message before code, whatever the order in the body, and
  // the quotes inside the message stay escaped.
  EXPECT_EQ(HTTPErrorText(404, R"({"code":10003,"message":"Unknown \"Channel\""})"),
            R"(HTTP 404 Not Found, {"message": "Unknown \"Channel\"", "code": 10003})");
  // Runs of line breaks and spaces shrink to one space, which keeps the error on a single log
  // line.
  EXPECT_EQ(HTTPErrorText(429, "<html>\n <body>error code: 1015</body>\n</html>"),
            "HTTP 429 Too Many Requests, <html> <body>error code: 1015</body> </html>");
  EXPECT_EQ(HTTPErrorText(502, ""), "HTTP 502 Bad Gateway");
  // This status gets no reason phrase, and the body is valid JSON but not an object, so it is
  // quoted as it came.
  EXPECT_EQ(HTTPErrorText(418, "[1,2]"), "HTTP 418, [1,2]");
}

}  // namespace
}  // namespace discord
