#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/fakes.hpp"
#include "db/services/level/service.hpp"

namespace {

using services::level::Result;

constexpr std::int64_t kGuild = 700;
constexpr std::int64_t kUser = 42;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A draw that hands out scripted values and records the n of every call.
struct ScriptedDraw {
  std::deque<std::int64_t> values;
  std::vector<std::int64_t> asked;

  services::level::Draw Fn() {
    return [this](std::int64_t n) {
      asked.push_back(n);
      if (values.empty()) {
        ADD_FAILURE() << "unexpected draw from [0, " << n << ")";
        return std::int64_t{0};
      }
      std::int64_t v = values.front();
      values.pop_front();
      EXPECT_GE(v, 0);
      EXPECT_LT(v, n) << "scripted value outside the asked range";
      return v;
    };
  }
};

struct Outcome {
  bool leveled_up = false;
  std::int64_t new_level = 0, role = 0, channel = 0, xp = 0, level = 0;
};

struct Case {
  const char* name;
  std::optional<levelrepo::Level> stored;  // the member's row before the message
  bool enabled = true;
  std::vector<std::int64_t> draws;               // scripted draw results, in order
  std::vector<std::int64_t> want_asked;          // the n of each draw
  std::map<std::int64_t, std::int64_t> rewards;  // level -> role
  std::optional<std::int64_t> channel;
  const char* fail = nullptr;                // "switch", "member", "role", "channel" or "write"
  std::optional<Outcome> want;               // nullopt: an error is expected
  std::optional<levelrepo::Level> want_row;  // the row afterwards (nullopt: none)
};

levelrepo::Level Row(std::int64_t level, std::int64_t xp) {
  return levelrepo::Level{kGuild, kUser, level, xp};
}

TEST(LevelServiceHandleMessage, FollowsTheAwardRuleOnEveryPath) {
  // clang-format off
  const Case cases[] = {
      {"switch read fails: no draw, no write", Row(3, 10), true, {}, {}, {}, {}, "switch",
       std::nullopt, Row(3, 10)},
      {"switch off: empty result, no row created", std::nullopt, false, {}, {}, {}, {}, nullptr,
       Outcome{}, std::nullopt},
      {"member read fails", Row(3, 10), true, {}, {}, {}, {}, "member", std::nullopt, Row(3, 10)},
      {"first message creates level 0 with the gain", std::nullopt, true, {1}, {3}, {}, {},
       nullptr, Outcome{false, 0, 0, 0, 2, 0}, Row(0, 2)},
      {"level 4 with 99 XP: no roll, any gain levels up", Row(4, 99), true, {0}, {3}, {}, {},
       nullptr, Outcome{true, 5, 0, 0, 0, 5}, Row(5, 0)},
      {"level 7 rolls from [0, 1) and always earns", Row(7, 50), true, {0, 2}, {1, 3}, {}, {},
       nullptr, Outcome{false, 0, 0, 0, 53, 7}, Row(7, 53)},
      {"level 8, roll of 1 from [0, 2): nothing written", Row(8, 40), true, {1}, {2}, {}, {},
       nullptr, Outcome{false, 0, 0, 0, 40, 8}, Row(8, 40)},
      {"level 12, roll of 2 from [0, 3): nothing written", Row(12, 5), true, {2}, {3}, {}, {},
       nullptr, Outcome{false, 0, 0, 0, 5, 12}, Row(12, 5)},
      {"98 XP plus 3: the point above 100 is dropped", Row(10, 98), true, {0, 2}, {2, 3}, {}, {},
       nullptr, Outcome{true, 11, 0, 0, 0, 11}, Row(11, 0)},
      {"reward of the new level and the level-up channel", Row(5, 99), true, {0, 0}, {1, 3},
       {{6, 900}}, 555, nullptr, Outcome{true, 6, 900, 555, 0, 6}, Row(6, 0)},
      {"a reward of the old level is not reported", Row(6, 99), true, {0, 0}, {1, 3}, {{6, 900}},
       {}, nullptr, Outcome{true, 7, 0, 0, 0, 7}, Row(7, 0)},
      {"reward lookup fails: the level-up is lost", Row(4, 99), true, {0}, {3}, {}, {}, "role",
       std::nullopt, Row(4, 99)},
      {"channel lookup fails: the level-up is lost", Row(4, 99), true, {0}, {3}, {}, {},
       "channel", std::nullopt, Row(4, 99)},
      {"member write fails", Row(2, 10), true, {0}, {3}, {}, {}, "write", std::nullopt,
       Row(2, 10)},
      {"a negative level earns like the lowest levels", Row(-3, 0), true, {2}, {3}, {}, {},
       nullptr, Outcome{false, 0, 0, 0, 3, -3}, Row(-3, 3)},
      {"the top level saturates instead of wrapping", Row(kMax, 99), true, {0, 0},
       {kMax / 4, 3}, {}, {}, nullptr, Outcome{true, kMax, 0, 0, 0, kMax}, Row(kMax, 0)},
      {"the top XP saturates instead of wrapping", Row(1, kMax), true, {2}, {3}, {}, {}, nullptr,
       Outcome{true, 2, 0, 0, 0, 2}, Row(2, 0)},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto levels = std::make_shared<fakes::LevelRepo>();
    auto settings = std::make_shared<fakes::SettingsRepo>();
    if (c.stored) levels->Put(*c.stored);
    if (c.enabled) settings->enabled[kGuild] = true;
    for (auto [level, role] : c.rewards) settings->role[{kGuild, level}] = role;
    if (c.channel) settings->channel[kGuild] = *c.channel;
    const std::string fail = c.fail ? c.fail : "";
    if (fail == "switch") settings->fail_switch_read = "switch read broke";
    if (fail == "member") levels->fail_get = "member read broke";
    if (fail == "role") settings->fail_role = "role lookup broke";
    if (fail == "channel") settings->fail_channel = "channel lookup broke";
    if (fail == "write") levels->fail_upsert = "member write broke";

    ScriptedDraw draw{{c.draws.begin(), c.draws.end()}, {}};
    auto svc = services::level::NewWithDraw(levels, settings, draw.Fn());
    auto got = svc->HandleMessage(common::Context::Background(), kGuild, kUser);

    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->LeveledUp, c.want->leveled_up);
      EXPECT_EQ(got->NewLevel, c.want->new_level);
      EXPECT_EQ(got->RoleRewardID, c.want->role);
      EXPECT_EQ(got->LevelupChannel, c.want->channel);
      EXPECT_EQ(got->UpdatedXP, c.want->xp);
      EXPECT_EQ(got->UpdatedLevel, c.want->level);
      EXPECT_EQ(got->LevelupMessage, "");
    } else {
      ASSERT_FALSE(got.ok());
      // The repository's error comes back unchanged.
      EXPECT_NE(got.error().message().find("broke"), std::string::npos) << got.error().message();
    }
    EXPECT_EQ(draw.asked, c.want_asked);
    EXPECT_TRUE(draw.values.empty()) << "scripted draws left unused";
    auto row = levels->Row(kGuild, kUser);
    ASSERT_EQ(row.has_value(), c.want_row.has_value());
    if (row) {
      EXPECT_EQ(row->Level, c.want_row->Level);
      EXPECT_EQ(row->XP, c.want_row->XP);
    }
    if (fail == "write") {
      EXPECT_EQ(levels->upserts(), 1);
    } else if (!fail.empty() || !c.enabled) {
      EXPECT_EQ(levels->upserts(), 0);
    }
  }
}

TEST(LevelServiceHandleMessage, LooksUpTheRewardOfTheNewLevelOnlyOnLevelUp) {
  auto levels = std::make_shared<fakes::LevelRepo>();
  auto settings = std::make_shared<fakes::SettingsRepo>();
  settings->enabled[kGuild] = true;
  levels->Put(Row(2, 50));
  ScriptedDraw draw{{0}, {}};
  auto svc = services::level::NewWithDraw(levels, settings, draw.Fn());
  ASSERT_TRUE(svc->HandleMessage(common::Context::Background(), kGuild, kUser).ok());
  EXPECT_TRUE(settings->role_lookups.empty());

  levels->Put(Row(2, 99));
  draw.values = {0};
  ASSERT_TRUE(svc->HandleMessage(common::Context::Background(), kGuild, kUser).ok());
  EXPECT_EQ(settings->role_lookups, std::vector<std::int64_t>{3});
}

// The chance that a message earns anything, and the size of the gain, with the real generator.
// Bounds are loose (several standard deviations) so the test does not flake.
TEST(LevelServiceHandleMessage, RealGeneratorFollowsTheChanceTable) {
  constexpr int kDraws = 6000;
  const std::pair<std::int64_t, double> table[] = {
      {0, 1.0},      {4, 1.0},      {5, 1.0},      {7, 1.0},      {8, 1.0 / 2},
      {11, 1.0 / 2}, {12, 1.0 / 3}, {15, 1.0 / 3}, {16, 1.0 / 4}, {40, 1.0 / 10},
  };
  auto levels = std::make_shared<fakes::LevelRepo>();
  auto settings = std::make_shared<fakes::SettingsRepo>();
  settings->enabled[kGuild] = true;
  auto svc = services::level::New(levels, settings);
  int gains[4] = {0, 0, 0, 0};
  for (auto [level, chance] : table) {
    SCOPED_TRACE(level);
    int earned = 0;
    for (int i = 0; i < kDraws; ++i) {
      levels->Put(Row(level, 0));
      auto r = svc->HandleMessage(common::Context::Background(), kGuild, kUser);
      ASSERT_TRUE(r.ok());
      ASSERT_GE(r->UpdatedXP, 0);
      ASSERT_LE(r->UpdatedXP, 3);
      ASSERT_EQ(r->UpdatedLevel, level);
      if (r->UpdatedXP > 0) ++earned;
      ++gains[r->UpdatedXP];
    }
    double got = static_cast<double>(earned) / kDraws;
    double sd = std::sqrt(chance * (1 - chance) / kDraws);
    EXPECT_NEAR(got, chance, 6 * sd + 1e-9);
  }
  const int total = gains[1] + gains[2] + gains[3];
  for (int g = 1; g <= 3; ++g) {
    EXPECT_NEAR(static_cast<double>(gains[g]) / total, 1.0 / 3, 0.03) << "gain " << g;
  }
}

TEST(LevelServiceNew, SeedsEachGeneratorFromTheClock) {
  auto gainsOf = [](const std::shared_ptr<services::level::Service>& svc,
                    const std::shared_ptr<fakes::LevelRepo>& levels) {
    std::vector<std::int64_t> seq;
    for (int i = 0; i < 64; ++i) {
      levels->Put(Row(0, 0));
      auto r = svc->HandleMessage(common::Context::Background(), kGuild, kUser);
      EXPECT_TRUE(r.ok());
      seq.push_back(r.ok() ? r->UpdatedXP : -1);
    }
    return seq;
  };
  auto settings = std::make_shared<fakes::SettingsRepo>();
  settings->enabled[kGuild] = true;
  auto a_levels = std::make_shared<fakes::LevelRepo>();
  auto b_levels = std::make_shared<fakes::LevelRepo>();
  auto a = services::level::New(a_levels, settings);
  auto b = services::level::New(b_levels, settings);
  // Two generators made at different instants give different sequences (equal ones would have
  // a chance of 3^-64).
  EXPECT_NE(gainsOf(a, a_levels), gainsOf(b, b_levels));
}

// Many members at once: the draws never run concurrently, even with a draw function that is not
// thread-safe itself.
TEST(LevelServiceHandleMessage, SerialisesDraws) {
  auto levels = std::make_shared<fakes::LevelRepo>();
  auto settings = std::make_shared<fakes::SettingsRepo>();
  settings->enabled[kGuild] = true;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::int64_t calls = 0;  // deliberately unsynchronised: the service's lock must cover it
  auto svc = services::level::NewWithDraw(levels, settings, [&](std::int64_t n) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    ++calls;
    std::this_thread::yield();
    inside.fetch_sub(1);
    return calls % n;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = svc->HandleMessage(common::Context::Background(), kGuild, 1000 + t * 1000 + i);
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(calls, 8 * 200);
}

TEST(LevelServicePassThrough, GetSetAndTopReachTheRepository) {
  auto levels = std::make_shared<fakes::LevelRepo>();
  auto settings = std::make_shared<fakes::SettingsRepo>();
  auto svc = services::level::NewWithDraw(levels, settings, [](std::int64_t) {
    ADD_FAILURE() << "no draw expected";
    return std::int64_t{0};
  });
  levels->Put(Row(3, 57));
  // Setting a level ignores the guild switch and clears the XP.
  ASSERT_TRUE(svc->SetLevel(common::Context::Background(), kGuild, kUser, 12).ok());
  auto got = svc->GetLevel(common::Context::Background(), kGuild, kUser);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Level, 12);
  EXPECT_EQ(got->XP, 0);
  auto top = svc->TopLevels(common::Context::Background(), kGuild, 10);
  ASSERT_TRUE(top.ok()) << top.error().message();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].UserID, kUser);
  EXPECT_EQ((*top)[0].Level, 12);
}

// ---------- Awards that wait for their reads ----------

// Member reads of the members in `deferred` wait until the test releases them, as reads sent to
// the database do; the others complete at once. Every operation's name is recorded in order.
class DeferringLevelRepo : public fakes::LevelRepo {
 public:
  std::set<std::pair<std::int64_t, std::int64_t>> deferred;

  DeferringLevelRepo() {
    on_call = [this](std::string_view op) {
      std::lock_guard<std::mutex> lock(mu_);
      ops_.emplace_back(op);
    };
  }
  void GetLevelAsync(std::int64_t g, std::int64_t u,
                     std::function<void(common::Result<levelrepo::Level>)> done) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (deferred.count({g, u})) {
        pending_.push_back({g, u, std::move(done)});
        return;
      }
    }
    fakes::LevelRepo::GetLevelAsync(g, u, std::move(done));
  }
  // Completes the oldest waiting read with the row as it is now, on this thread.
  void ReleaseOne() {
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ASSERT_FALSE(pending_.empty());
      p = std::move(pending_.front());
      pending_.pop_front();
    }
    p.done(GetLevel(common::Context::Background(), p.guild, p.user));
  }
  // Drops the oldest waiting read without ever completing it, as a store that loses a callback.
  void DropOne() {
    std::function<void(common::Result<levelrepo::Level>)> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ASSERT_FALSE(pending_.empty());
      done = std::move(pending_.front().done);
      pending_.pop_front();
    }
  }
  std::size_t pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.size();
  }
  std::vector<std::string> TakeOps() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(ops_, {});
  }

 private:
  struct Pending {
    std::int64_t guild = 0, user = 0;
    std::function<void(common::Result<levelrepo::Level>)> done;
  };
  std::mutex mu_;
  std::deque<Pending> pending_;
  std::vector<std::string> ops_;
};

// An award owns its member from the read to the write without holding a thread: the member's
// later awards and a level set wait in order, each seeing what the one before stored, while the
// other members' awards go through.
TEST(LevelServiceHandleMessageAsync, AnAwardInFlightHoldsItsMemberInOrderAndNoOtherMember) {
  auto levels = std::make_shared<DeferringLevelRepo>();
  auto settings = std::make_shared<fakes::SettingsRepo>();
  settings->enabled[kGuild] = true;
  settings->enabled[kGuild + 1] = true;
  levels->Put(Row(0, 10));
  levels->deferred = {{kGuild, kUser}};
  // Every draw gives 0: each award earns 1 XP.
  auto svc = services::level::NewWithDraw(levels, settings, [](std::int64_t) { return 0; });

  std::optional<common::Result<Result>> award[3];
  for (auto& a : award) {
    svc->HandleMessageAsync(kGuild, kUser, [&a](common::Result<Result> r) { a = std::move(r); });
  }
  EXPECT_EQ(levels->pending(), 1u) << "a later award read the member while the first held it";
  for (const auto& a : award) EXPECT_FALSE(a.has_value());

  // Other members, in other stripes of the member lock (these ids land in other stripes than
  // kUser's), among them the same user in another guild.
  const std::pair<std::int64_t, std::int64_t> others[] = {
      {kGuild, kUser + 1}, {kGuild, 1000}, {kGuild + 1, kUser}};
  for (auto [g, u] : others) {
    std::optional<common::Result<Result>> got;
    svc->HandleMessageAsync(g, u, [&got](common::Result<Result> r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value()) << g << "/" << u << " waited for another member";
    ASSERT_TRUE(got->ok()) << got->error().message();
    EXPECT_EQ((*got)->UpdatedXP, 1);
  }
  levels->TakeOps();

  std::atomic<bool> set_done{false};
  std::thread set([&] {
    EXPECT_TRUE(svc->SetLevel(common::Context::Background(), kGuild, kUser, 20).ok());
    set_done = true;
  });
  // A wait that proves an absence: an unguarded set reaches the repository at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(levels->TakeOps().empty()) << "the set went through while an award held the member";

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    levels->ReleaseOne();
    ASSERT_TRUE(award[i].has_value());
    ASSERT_TRUE(award[i]->ok()) << award[i]->error().message();
    EXPECT_EQ((*award[i])->UpdatedXP, 11 + i) << "did not see the previous award's outcome";
    EXPECT_EQ(levels->pending(), i < 2 ? 1u : 0u) << "the next award did not take its turn";
    if (i < 2) {
      EXPECT_FALSE(set_done);
    }
  }
  set.join();
  EXPECT_EQ(levels->TakeOps(),
            (std::vector<std::string>{"GetLevel", "UpsertLevel", "GetLevel", "UpsertLevel",
                                      "GetLevel", "UpsertLevel", "SetLevel"}));
  auto row = levels->Row(kGuild, kUser);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Level, 20);
  EXPECT_EQ(row->XP, 0);

  // The set let go of the member: the next award starts and builds on the level set.
  std::optional<common::Result<Result>> after;
  svc->HandleMessageAsync(kGuild, kUser, [&after](common::Result<Result> r) { after = r; });
  ASSERT_EQ(levels->pending(), 1u);
  levels->ReleaseOne();
  ASSERT_TRUE(after.has_value() && after->ok());
  EXPECT_EQ((*after)->UpdatedLevel, 20);
  EXPECT_EQ((*after)->UpdatedXP, 1);
}

// Reads that complete at once (as every read does once the pool has closed) hand the member from
// award to award on one thread: a long queue of them must not nest a call per award.
TEST(LevelServiceHandleMessageAsync, ALongQueueOfOneMemberIsHandedOverWithoutNesting) {
  constexpr int kWaiting = 100000;  // nested, a few hundred bytes of stack each would overflow
  auto levels = std::make_shared<DeferringLevelRepo>();
  auto settings = std::make_shared<fakes::SettingsRepo>();
  settings->enabled[kGuild] = true;
  levels->deferred = {{kGuild, kUser}};
  auto svc = services::level::NewWithDraw(levels, settings, [](std::int64_t) { return 0; });
  std::vector<std::int64_t> xp(kWaiting + 1, -2);  // -2: not answered
  for (int i = 0; i <= kWaiting; ++i) {
    svc->HandleMessageAsync(
        kGuild, kUser, [&xp, i](common::Result<Result> r) { xp[i] = r.ok() ? r->UpdatedXP : -1; });
  }
  levels->deferred.clear();
  levels->ReleaseOne();
  // Level 0 never rolls: the member climbs a level per 100 awards, one XP each.
  for (std::size_t i = 0; i < xp.size(); ++i) {
    ASSERT_EQ(xp[i], static_cast<std::int64_t>((i + 1) % 100)) << i;
  }
}

}  // namespace

// An award whose read is dropped unanswered still lets go of its member: the next award reads.
TEST(LevelServiceHandleMessageAsync, AnAwardDroppedUnansweredLetsGoOfItsMember) {
  auto levels = std::make_shared<DeferringLevelRepo>();
  auto settings = std::make_shared<fakes::SettingsRepo>();
  settings->enabled[kGuild] = true;
  levels->deferred = {{kGuild, kUser}};
  auto svc = services::level::NewWithDraw(levels, settings, [](std::int64_t) { return 0; });

  bool first_heard = false;
  svc->HandleMessageAsync(kGuild, kUser, [&](common::Result<Result>) { first_heard = true; });
  std::optional<common::Result<Result>> second;
  svc->HandleMessageAsync(kGuild, kUser, [&](common::Result<Result> r) { second = r; });
  ASSERT_EQ(levels->pending(), 1u);
  levels->DropOne();
  EXPECT_FALSE(first_heard);
  ASSERT_EQ(levels->pending(), 1u) << "the member stayed held by the dropped award";
  levels->ReleaseOne();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->ok());
}

// The waiting form gives up at its context's deadline; the award goes on and, once its read
// completes, stores its gain and lets go of the member.
TEST(LevelServiceHandleMessage, StopsWaitingAtTheContextsDeadline) {
  auto levels = std::make_shared<DeferringLevelRepo>();
  auto settings = std::make_shared<fakes::SettingsRepo>();
  settings->enabled[kGuild] = true;
  levels->Put(Row(0, 10));
  levels->deferred = {{kGuild, kUser}};
  auto svc = services::level::NewWithDraw(levels, settings, [](std::int64_t) { return 0; });

  const auto ctx = common::Context::Background().WithTimeout(std::chrono::milliseconds(50));
  auto got = svc->HandleMessage(ctx, kGuild, kUser);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), common::ErrorKind::kDeadlineExceeded);
  // A context already past its deadline starts nothing.
  EXPECT_EQ(svc->HandleMessage(ctx, kGuild, kUser).error().kind(),
            common::ErrorKind::kDeadlineExceeded);
  ASSERT_EQ(levels->pending(), 1u);
  levels->ReleaseOne();
  EXPECT_EQ(levels->Row(kGuild, kUser)->XP, 11);
  levels->deferred.clear();
  auto next = svc->HandleMessage(common::Context::Background(), kGuild, kUser);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->UpdatedXP, 12);
}
