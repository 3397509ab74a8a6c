/*
 * Runs the board against a real database and compares its answers with the ranking that the tests
 * read by their own SQL. The fixture fills a guild of its own for each test, MakeBoard puts a
 * board on top of the repositories, and Get calls Handle directly, so a reply comes back as a
 * return value. Ranking supplies the expected order and ExpectRanking compares it with the
 * collected pages. Tests that need a failing repository, user lookups or role names hand MakeBoard
 * their own sources.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/pg_helpers.hpp"
#include "db/repos/levelrepo/repo.hpp"
#include "db/repos/settingsrepo/repo.hpp"
#include "support/bot_harness.hpp"
#include "support/pg.hpp"
#include "web/board.hpp"

namespace {

using Json = nlohmann::json;

struct RankRow {
  std::string user_id;
  std::int64_t level;
  std::int64_t xp;
};

// The fixture's guild: 23 members with ties on (level, xp) that straddle the page boundaries
// of the limits used below, leveling on, and two reward roles.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = pgtest::ShippedPool();
    ASSERT_NE(pool_, nullptr);
    guild_ = testsupport::UniqueGuildID();
    std::string sql = "INSERT INTO levels (guild, user_id, level, xp) VALUES ";
    for (int i = 0; i < 23; ++i) {
      // Levels 9, 9, 9, 8, 8, ... with the same XP inside each triple: ties everywhere.
      const int level = 9 - i / 3;
      // Members 3 to 5 get level 8 with 70 XP, members 6 to 8 level 7 with 40. The last two, 21
      // and 22, share level 2 with 70.
      const int xp = (i / 3) % 2 == 0 ? 40 : 70;
      // User ids out of insertion order, so the tie-break is the server's, not ours.
      const long long user = 500000000000000000LL + (i * 7919) % 101;
      // Since 101 is prime, the 23 ids are distinct. Members 3, 4 and 5 get ids ending in 22, 63
      // and 3, so the one inserted last leads its tie.
      sql += fmt::format("{}({}, {}, {}, {})", i ? ", " : "", guild_, user, level, xp);
    }
    testsupport::ExecSQL(sql);
    testsupport::ExecSQL(
        fmt::format("INSERT INTO levelsettings (guild_id, levelsys) VALUES ({}, true)", guild_));
    // The higher reward goes in first, so a ladder listed in insertion order would fail the test
    // that expects level 5 before 10.
    testsupport::ExecSQL(fmt::format(
        "INSERT INTO levelrewards (guild_id, levelreq, role) VALUES ({0}, 10, 77), ({0}, 5, 55)",
        guild_));
  }

  // Fills in only the sources the caller left empty, from the given pool or else the fixture's.
  // Returns null when the board can't be made, so callers check before use.
  std::shared_ptr<web::Board> MakeBoard(std::shared_ptr<db::Pool> pool = nullptr,
                                        web::BoardSources sources = {}) {
    if (!pool) pool = pool_;
    web::BoardOptions options;
    options.guilds = {guild_};
    options.cdn_base = "http://127.0.0.1:9";
    if (!sources.levels) sources.levels = levelrepo::NewRepo(pool);
    if (!sources.settings) sources.settings = settingsrepo::NewRepo(pool);
    auto board = web::Board::New(options, std::move(sources));
    EXPECT_TRUE(board.ok()) << board.error().message();
    return board.ok() ? *board : nullptr;
  }

  std::vector<RankRow> Ranking() {
    std::vector<RankRow> out;
    for (const auto& r :
         testsupport::QuerySQL(fmt::format("SELECT user_id, level, xp FROM levels WHERE guild = {} "
                                           "ORDER BY level DESC, xp DESC, user_id ASC",
                                           guild_))) {
      out.push_back({*r[0], std::stoll(*r[1]), std::stoll(*r[2])});
    }
    return out;
  }

  Json Get(web::Board& board, const std::string& query) {
    ops::HttpReply reply = board.Handle("/api/leaderboard/" + std::to_string(guild_), query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    return Json::parse(reply.body, nullptr, false);
  }

  std::shared_ptr<db::Pool> pool_;
  std::int64_t guild_ = 0;
};

// The rank has to equal the position counted from 1 over all pages, so a member lost or repeated
// at a page boundary shows up. The size check comes first because the loop indexes members by the
// expected list.
void ExpectRanking(const std::vector<Json>& members, const std::vector<RankRow>& want) {
  ASSERT_EQ(members.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(members[i]["rank"], static_cast<std::int64_t>(i + 1)) << i;
    EXPECT_EQ(members[i]["user_id"], want[i].user_id) << i;
    EXPECT_EQ(members[i]["level"], want[i].level) << i;
    EXPECT_EQ(members[i]["xp"], want[i].xp) << i;
  }
}

TEST_F(BoardTest, JsonPagesForwardConcatenateToTheDatabaseRanking) {
  auto board = MakeBoard();
  ASSERT_NE(board, nullptr);
  const auto want = Ranking();
  // Limits 2, 4 and 5 cut through triples of tied members: 4 ends the first page after one member
  // of the second triple. 22 leaves one member over, 23 holds them all exactly and 100 is more
  // than there are.
  for (int limit : {1, 2, 4, 5, 22, 23, 100}) {
    std::vector<Json> all;
    Json page = Get(*board, "limit=" + std::to_string(limit));
    EXPECT_TRUE(page["prev"].is_null());
    int pages = 0;
    while (true) {
      ++pages;
      ASSERT_LE(page["members"].size(), static_cast<std::size_t>(limit));
      for (const Json& m : page["members"]) all.push_back(m);
      if (page["next"].is_null()) break;
      ASSERT_LT(pages, 40);
      page = Get(*board,
                 "after=" + page["next"].get<std::string>() + "&limit=" + std::to_string(limit));
      EXPECT_FALSE(page["prev"].is_null());
    }
    SCOPED_TRACE(limit);
    ExpectRanking(all, want);
  }
}

TEST_F(BoardTest, JsonPagesBackwardGiveTheSamePagesInReverse) {
  auto board = MakeBoard();
  ASSERT_NE(board, nullptr);
  const auto want = Ranking();
  // Walk to the last page with limit 4, then back to the first with the prev cursors.
  Json page = Get(*board, "limit=4");
  while (!page["next"].is_null()) {
    page = Get(*board, "after=" + page["next"].get<std::string>() + "&limit=4");
  }
  std::vector<Json> all(page["members"].begin(), page["members"].end());
  while (!page["prev"].is_null()) {
    page = Get(*board, "before=" + page["prev"].get<std::string>() + "&limit=4");
    // 23 members at limit 4 make five full pages and a last one of three. Going back from those
    // three, each page has to be full again, and it is put in front so that the list ends up in
    // ranking order.
    ASSERT_EQ(page["members"].size(), 4u);
    all.insert(all.begin(), page["members"].begin(), page["members"].end());
  }
  ExpectRanking(all, want);
}

TEST_F(BoardTest, HandMadeOrStaleCursorsStillGiveTheRightRanks) {
  auto issuing = MakeBoard();
  auto restarted = MakeBoard();  // another key: as after a restart
  ASSERT_NE(issuing, nullptr);
  ASSERT_NE(restarted, nullptr);
  const auto want = Ranking();
  const Json first = Get(*issuing, "limit=5");
  const std::string next = first["next"];
  const RankRow& fifth = want[4];
  for (const std::string& cursor :
       {next, fmt::format("{}.{}.{}", fifth.level, fifth.xp, fifth.user_id)}) {
    // The restarted board can't verify the rank in the issued cursor, and the hand-made one
    // carries none. Both still name the fifth member's place, so the board has to find rank 6 for
    // the next member itself.
    const Json page = Get(*restarted, "after=" + cursor + "&limit=5");
    ASSERT_EQ(page["members"].size(), 5u) << cursor;
    EXPECT_EQ(page["members"][0]["rank"], 6) << cursor;
    EXPECT_EQ(page["members"][0]["user_id"], want[5].user_id) << cursor;
  }
  // A forged rank with a tag that does not verify is not believed.
  const std::string forged =
      fmt::format("{}.{}.{}.1.0123456789abcdef", fifth.level, fifth.xp, fifth.user_id);
  // Believing the forged rank 1 would number this member 2.
  EXPECT_EQ(Get(*issuing, "after=" + forged + "&limit=5")["members"][0]["rank"], 6);
}

TEST_F(BoardTest, RefusesUnlistedGuildsDisabledLevelingAndMalformedInput) {
  auto board = MakeBoard();
  ASSERT_NE(board, nullptr);
  const std::string g = std::to_string(guild_);
  struct Case {
    std::string path;
    std::string query;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/leaderboard/" + std::to_string(guild_ + 1), "", 404},
      {"/leaderboard/" + std::to_string(guild_ + 1), "", 404},
      {"/api/leaderboard/" + g, "limit=0", 400},
      {"/api/leaderboard/" + g, "limit=101", 400},
      {"/api/leaderboard/" + g, "limit=5&limit=5", 400},
      {"/api/leaderboard/" + g, "after=1.2", 400},
      {"/api/leaderboard/" + g, "after=1.2.x", 400},
      {"/api/leaderboard/" + g, "after=1.2.3&before=1.2.3", 400},
      {"/api/leaderboard/" + g, "page=2", 400},
      {"/api/leaderboard/0" + g, "", 400},
      {"/api/leaderboard/" + g + "/x", "", 404},
  };
  for (const Case& c : cases) {
    const ops::HttpReply reply = board->Handle(c.path, c.query);
    EXPECT_EQ(reply.status, c.status) << c.path << "?" << c.query << ": " << reply.body;
  }
  // The board was made while leveling was on, so the 404 below shows that it reads the setting
  // when a request comes in, not when it is built.
  testsupport::ExecSQL(
      fmt::format("UPDATE levelsettings SET levelsys = false WHERE guild_id = {}", guild_));
  EXPECT_EQ(board->Handle("/leaderboard/" + g, "").status, 404);
}

TEST_F(BoardTest, DatabaseErrorIsA503WithoutAnyRow) {
  auto broken = pgtest::EmptySchemaPool();
  ASSERT_NE(broken, nullptr);
  // Settings readable, levels missing: the failure comes after the page has begun.
  web::BoardSources sources;
  sources.settings = settingsrepo::NewRepo(pool_);
  sources.levels = levelrepo::NewRepo(broken);
  auto board = MakeBoard(pool_, std::move(sources));
  ASSERT_NE(board, nullptr);
  for (const char* path : {"/leaderboard/", "/api/leaderboard/"}) {
    const ops::HttpReply reply = board->Handle(path + std::to_string(guild_), "");
    EXPECT_EQ(reply.status, 503) << path;
    // The first search covers the HTML page, the second the JSON one: neither may send part of the
    // ranking along with the 503.
    EXPECT_EQ(reply.body.find("data-rank"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("\"members\""), std::string::npos) << reply.body;
  }
}

TEST_F(BoardTest, PageShowsCachedNamesAndLooksUpOnlyABudgetOfUnknownMembers) {
  std::mutex mu;
  std::vector<std::int64_t> asked;
  web::BoardSources sources;
  // Calls done before it returns, so the names are known by the time the next page is requested.
  // The list and the mutex are declared before the board and outlive it.
  sources.fetch_user = [&](std::int64_t id,
                           std::function<void(common::Result<discord::User>)> done) {
    {
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(id);
    }
    discord::User u;
    u.id = std::to_string(id);
    u.username = "looked-up-" + u.id;
    done(u);
  };
  sources.roles = [](std::int64_t) {
    return common::Result<std::vector<discord::Role>>(
        std::vector<discord::Role>{{"55", "Regular", 0, 1}});
  };
  auto board = MakeBoard(nullptr, std::move(sources));
  ASSERT_NE(board, nullptr);
  const auto want = Ranking();
  discord::User seen;
  seen.id = want[0].user_id;
  seen.username = "first";
  seen.global_name = "<b>First & best</b>";
  // Puts the top member in the cache, so the first lookup goes to rank 2. The global name wins
  // over the username and holds markup, which JSON carries as it is and HTML has to escape.
  board->SawUser(seen);

  const Json page = Get(*board, "");
  ASSERT_EQ(page["members"].size(), want.size());
  EXPECT_EQ(page["members"][0]["name"], "<b>First & best</b>");
  // Unknown members have no name yet, and only the budget of them was asked for, in rank order.
  EXPECT_TRUE(page["members"][1]["name"].is_null());
  ASSERT_EQ(asked.size(), 10u);
  EXPECT_EQ(std::to_string(asked[0]), want[1].user_id);
  // The ladder: by level, with the role's name where it is known.
  ASSERT_EQ(page["rewards"].size(), 2u);
  EXPECT_EQ(page["rewards"][0]["level"], 5);
  EXPECT_EQ(page["rewards"][0]["role_name"], "Regular");
  EXPECT_TRUE(page["rewards"][1]["role_name"].is_null());

  // The next view shows what the lookups found, and asks for the next ten.
  const Json again = Get(*board, "");
  EXPECT_EQ(again["members"][1]["name"], "looked-up-" + want[1].user_id);
  // 22 members were unknown at first, and two views ask for 20 of them. The last two ranks are
  // still without a name, which is why the HTML below shows the last member as a mention.
  EXPECT_EQ(asked.size(), 20u);

  ops::HttpReply html = board->Handle("/leaderboard/" + std::to_string(guild_), "");
  ASSERT_EQ(html.status, 200);
  EXPECT_NE(html.body.find("&lt;b&gt;First &amp; best&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(html.body.find("<b>First"), std::string::npos);
  EXPECT_NE(html.body.find("&lt;@" + want.back().user_id + "&gt;"), std::string::npos);
}

}  // namespace
