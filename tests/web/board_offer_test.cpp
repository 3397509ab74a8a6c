// What the board does on the listener's thread, with repositories that need no database:
// which requests it takes, the per-client limit, and the bound on requests at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/board.hpp"

namespace {

using ::testing::Contains;
using ::testing::Pair;

// Leveling on; each check can be held until the test lets it go.
class FakeSettings : public settingsrepo::Repo {
 public:
  FakeSettings() : Repo(nullptr) {}
  common::Result<bool> IsLevelSystemEnabled(const common::Context&, std::int64_t) override {
    // Counts the caller in before it blocks and wakes the test, which waits on this same condition
    // variable. While hold is set the calling thread stays here, so the test decides how long a
    // worker is busy.
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return true;
  }
  common::Result<std::vector<settingsrepo::LevelReward>> ListRoleRewards(const common::Context&,
                                                                         std::int64_t,
                                                                         std::int64_t) override {
    return std::vector<settingsrepo::LevelReward>{};
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int entered = 0;
};

class FakeLevels : public levelrepo::Repo {
 public:
  FakeLevels() : Repo(nullptr) {}
  common::Result<std::vector<levelrepo::Level>> RankPageAfter(
      const common::Context&, std::int64_t guild, const std::optional<levelrepo::RankKey>&,
      std::int64_t) override {
    // One member whatever the key or limit: user 11 at level 3 with 40 XP.
    return std::vector<levelrepo::Level>{{guild, 11, 3, 40}};
  }
};

// The answers a respond callback received, waitable.
struct Answers {
  // The callback keeps a pointer to this object, so Answers has to outlive it; the tests wait for
  // all the answers they expect before it goes out of scope.
  ops::HttpRespond Respond() {
    return [this](ops::HttpReply r) {
      std::lock_guard<std::mutex> lock(mu);
      replies.push_back(std::move(r));
      cv.notify_all();
    };
  }
  // Returns a copy of all replies so far, in order of arrival. After 10 seconds it returns even
  // with fewer than n, so callers check the size before they index.
  std::vector<ops::HttpReply> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() >= n; });
    return replies;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ops::HttpReply> replies;
};

std::shared_ptr<web::Board> MakeBoard(std::shared_ptr<FakeSettings> settings,
                                      web::BoardOptions options = {}) {
  options.guilds = {42};
  web::BoardSources sources;
  sources.settings = std::move(settings);
  sources.levels = std::make_shared<FakeLevels>();
  return web::Board::New(std::move(options), std::move(sources)).value();
}

TEST(BoardOfferTest, TakesOnlyItsAddressesAndLimitsEachClient) {
  web::BoardOptions options;
  options.limiter.burst = 2;
  options.limiter.per_second = 0.01;
  auto board = MakeBoard(std::make_shared<FakeSettings>(), options);
  Answers answers;
  // Addresses that are not the board's return false and cost no token: had these two counted, the
  // style sheet below would already be refused.
  EXPECT_FALSE(board->Offer({"/metrics", "", "10.0.0.1"}, answers.Respond()));
  EXPECT_FALSE(board->Offer({"/healthz", "", "10.0.0.1"}, answers.Respond()));
  EXPECT_TRUE(board->Offer({"/leaderboard.css", "", "10.0.0.1"}, answers.Respond()));
  EXPECT_TRUE(board->Offer({"/leaderboard/42", "", "10.0.0.1"}, answers.Respond()));
  EXPECT_TRUE(board->Offer({"/leaderboard/42", "", "10.0.0.1"}, answers.Respond()));
  EXPECT_TRUE(board->Offer({"/api/leaderboard/42", "", "10.0.0.2"}, answers.Respond()));
  const auto replies = answers.WaitFor(4);
  ASSERT_EQ(replies.size(), 4u);
  // The style sheet is answered at once, on the listener's thread, with the page's headers.
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].content_type, "text/css; charset=utf-8");
  EXPECT_THAT(replies[0].headers, Contains(Pair("X-Content-Type-Options", "nosniff")));
  // The third request of one client is refused, another client's is not.
  int limited = 0;
  for (const auto& r : replies) {
    EXPECT_THAT(r.headers, Contains(Pair("Content-Security-Policy",
                                         "default-src 'none'; style-src 'self'; img-src "
                                         "https://cdn.discordapp.com; base-uri 'none'; "
                                         "form-action 'none'; frame-ancestors 'none'")));
    if (r.status == 429) {
      ++limited;
      EXPECT_THAT(r.headers, Contains(Pair("Retry-After", "100")));
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  EXPECT_EQ(limited, 1);
}

TEST(BoardOfferTest, BoundsRequestsAtOnceAndRefusesTheRestAtOnce) {
  auto settings = std::make_shared<FakeSettings>();
  settings->hold = true;
  web::BoardOptions options;
  // One worker and one waiting place: client a holds the worker, b takes the place, and c finds
  // neither free.
  options.workers = 1;
  options.max_waiting = 1;
  auto board = MakeBoard(settings, options);
  Answers answers;
  ASSERT_TRUE(board->Offer({"/leaderboard/42", "", "a"}, answers.Respond()));
  {
    // The second offer must not come before the worker has taken the first. Otherwise a could
    // still be in the waiting place and b would be refused instead of c.
    std::unique_lock<std::mutex> lock(settings->mu);
    ASSERT_TRUE(settings->cv.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return settings->entered == 1; }));
  }
  ASSERT_TRUE(board->Offer({"/leaderboard/42", "", "b"}, answers.Respond()));  // waits
  // Offer returns true here too: it says that the address is the board's, not that a page will be
  // served. The refusal arrives through the callback.
  ASSERT_TRUE(board->Offer({"/api/leaderboard/42", "", "c"}, answers.Respond()));
  auto replies = answers.WaitFor(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 503);
  EXPECT_EQ(replies[0].content_type, "application/json");
  EXPECT_THAT(replies[0].headers, Contains(Pair("Retry-After", "1")));
  {
    std::lock_guard<std::mutex> lock(settings->mu);
    settings->hold = false;
  }
  settings->cv.notify_all();
  // Earlier replies stay in the list, so index 0 is still the 503. The single worker finishes a,
  // then b, both with 200.
  replies = answers.WaitFor(3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[2].status, 200);
  EXPECT_NE(replies[2].body.find("data-rank=\"1\" data-user=\"11\""), std::string::npos);
}

}  // namespace
