// The leveling handlers against the Discord emulator and services over in-memory repositories,
// called directly on the test thread. What the whole process does with a real database is covered
// by the e2e tests; this file covers what a running bot cannot easily be made to show: services
// missing from Global, each service call failing, and the exact guard order.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/level/config/command.hpp"
#include "commands/level/public/leaderboard.hpp"
#include "commands/level/public/rank.hpp"
#include "commands/level/public/rewards.hpp"
#include "commands/level/shared/shared.hpp"
#include "common/int64.hpp"
#include "db/fakes.hpp"
#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"
#include "db/services/services.hpp"
#include "discord/session.hpp"
#include "support/fakediscord/fakediscord.hpp"

namespace {

namespace shared = commands::level::shared;
namespace ex = fakediscord::example;
using common::Context;
using fakediscord::Json;
using namespace std::chrono_literals;

// Upper bound for the wait on another thread. The wait ends as soon as its condition holds, so
// only a test that is going to fail spends the whole five seconds.
constexpr std::chrono::milliseconds kWait{5000};

// The example ids are texts, while the repositories are keyed by int64. The optional is
// dereferenced unchecked, which needs the example ids to be decimals that fit int64.
const std::int64_t kGuildID = *common::ParseInt64(ex::kGuild);
const std::int64_t kBobID = *common::ParseInt64(ex::kBob);

// Builds the options of a slash command that has subcommands: an array with one option of type 1
// (subcommand), whose own options are nested inside it. Sub("toggle") therefore gives one entry
// with an empty nested array.
Json Sub(const std::string& name, Json options = Json::array()) {
  return Json::array({{{"name", name}, {"type", 1}, {"options", std::move(options)}}});
}

// Each test gets its own emulator, session and pair of empty in-memory repositories. Tests act on
// the repositories directly to seed rows, to make an operation fail and to check what was stored,
// while the handlers reach them through services::Global.
class LevelHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SeedExample();
    server_.Start();
    discord::SessionOptions options;
    options.api_base = server_.api_base();
    options.cdn_base = server_.cdn_base();
    options.worker_threads = 2;
    auto session = discord::Session::New(server_.auth_header(), options);
    // A fatal failure here ends SetUp and keeps the test body from running, so no test
    // dereferences a null session_.
    ASSERT_TRUE(session.ok()) << session.error().message();
    session_ = std::move(*session);

    levels_ = std::make_shared<fakes::LevelRepo>();
    settings_ = std::make_shared<fakes::SettingsRepo>();
    // The draw is fixed at 0, so an award comes out the same on every run. Both services share
    // settings_, so a switch or a failure set on that repository is seen through either of them.
    level_service_ =
        services::level::NewWithDraw(levels_, settings_, [](std::int64_t) { return 0; });
    settings_service_ = services::levelsettings::New(settings_);
    // Global is process-wide state. The previous value is kept before it is replaced, and TearDown
    // puts it back, also after a test that swapped Global itself.
    saved_global_ = services::Global;
    services::Global =
        std::make_shared<services::Services>(services::Services{level_service_, settings_service_});
  }

  void TearDown() override {
    services::Global = saved_global_;
    // The session is a client of the emulator, so it is destroyed while the server still runs.
    session_.reset();
    server_.Stop();
  }

  // Builds the event as the Discord layer would deliver it for an interaction the emulator knows
  // (so the callback is accepted), in the example guild, invoked by an administrator (alice).
  discord::InteractionCreate Event(
      const std::string& command, Json options = Json::array(), std::string guild = ex::kGuild,
      std::optional<std::uint64_t> perms = fakediscord::kAllPermissions) {
    fakediscord::InteractionSpec shape;
    // The emulator is given the example guild whatever the guild argument says. A malformed or
    // empty guild id thus reaches only the handler, and the emulator can still accept the reply.
    shape.guild_id = ex::kGuild;
    shape.channel_id = ex::kGeneral;
    shape.user_id = ex::kAlice;
    shape.command_name = command;
    shape.options = options;
    auto injected = server_.InjectInteraction(shape);

    discord::InteractionCreate e;
    auto& in = e.interaction;
    // The id does double duty: the handler's reply is posted under it, and Callbacks and ReplyTo
    // later find that reply by it.
    in.id = injected.id;
    in.token = injected.token;
    in.application_id = server_.options().application_id;
    in.type = discord::kInteractionApplicationCommand;
    in.guild_id = std::move(guild);
    in.channel_id = ex::kGeneral;
    discord::User alice;
    alice.id = ex::kAlice;
    alice.username = "alice";
    // guild was moved from above, so the test reads in.guild_id. An empty id gives the shape of an
    // interaction outside a guild: the user sits on the interaction itself, there is no member,
    // and perms goes unused.
    if (in.guild_id.empty()) {
      in.user = alice;
    } else {
      discord::Member m;
      m.user = alice;
      // std::nullopt leaves the member without a permissions field, which is a different input
      // from a field with no bits set.
      m.permissions = perms;
      in.member = m;
    }
    in.data.name = command;
    in.data.options = ToOptions(options);
    return e;
  }

  // Converts the emulator's JSON options to the session's option type, recursing into subcommands.
  // The kind of value follows the JSON value and not the declared type, so {"type", 3} with the
  // value 12 yields a number. Tests use this to build options whose value contradicts their type.
  static std::vector<discord::InteractionOption> ToOptions(const Json& options) {
    std::vector<discord::InteractionOption> out;
    for (const auto& o : options) {
      discord::InteractionOption opt;
      // at() throws when the key is absent, so a test option without a name or type fails loudly
      // instead of being passed on half filled.
      opt.name = o.at("name").get<std::string>();
      opt.type = o.at("type").get<int>();
      if (o.contains("value")) {
        const auto& v = o.at("value");
        // At most one of the three matches, since JSON booleans are not numbers to this library.
        // Every number becomes a double, integers included: 42 arrives as 42.0. A value of another
        // kind leaves opt.value as it was constructed.
        if (v.is_string()) opt.value = v.get<std::string>();
        if (v.is_number()) opt.value = v.get<double>();
        if (v.is_boolean()) opt.value = v.get<bool>();
      }
      if (o.contains("options")) opt.options = ToOptions(o.at("options"));
      out.push_back(std::move(opt));
    }
    return out;
  }

  // The replies the emulator took for this interaction (a second one would be refused, but it
  // is still recorded as a callback request).
  std::vector<fakediscord::RestRequest> Callbacks(const discord::InteractionCreate& e) const {
    std::vector<fakediscord::RestRequest> out;
    for (auto& r : server_.Requests()) {
      // The slashes on both sides make the id match as a whole path segment; without the closing
      // one, id 12 would also match the callbacks of 123.
      if (r.method == "POST" &&
          r.path.find("/interactions/" + e.interaction.id + "/") != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

  // The one ephemeral text the handler answered with; fails the test on anything else.
  std::string EphemeralText(const discord::InteractionCreate& e) {
    auto calls = Callbacks(e);
    // The checks here do not stop the test: gtest's ASSERT macros need a function returning void,
    // and this one returns text. A wrong count is recorded, and the reply is still examined.
    EXPECT_EQ(calls.size(), 1u) << "answers sent";
    auto reply = server_.ReplyTo(e.interaction.id);
    // The placeholder makes the caller's comparison fail with a readable text and avoids
    // dereferencing an empty reply.
    if (!reply) return "<no reply>";
    // In Discord's API, type 4 answers with a new message and flag 64 makes it visible to the
    // invoker alone. A reply without flags reads as 0 and so fails the second check.
    EXPECT_EQ(reply->type, 4);
    EXPECT_EQ(reply->data.value("flags", 0), 64) << reply->data.dump();
    return reply->data.value("content", "");
  }

  // Makes the repository operation of that name fail, and only that one.
  void Break(const std::string& op) {
    // Maps each operation name to the failure slot of the fake that implements it, so that test
    // tables can name the failure as plain text across both repositories.
    const std::map<std::string, std::optional<std::string>*> failures = {
        {"GetLevel", &levels_->fail_get},
        {"SetLevel", &levels_->fail_set},
        {"TopLevels", &levels_->fail_top},
        {"IsLevelSystemEnabled", &settings_->fail_switch_read},
        {"SetLevelSystemEnabled", &settings_->fail_switch_write},
        {"SetLevelUpChannel", &settings_->fail_set_channel},
        {"SetLevelUpMessage", &settings_->fail_set_message},
        {"SetRoleRewardForLevel", &settings_->fail_set_role},
        {"ListRoleRewards", &settings_->fail_list_rewards},
    };
    // Clearing every slot first lets a loop call Break once per case: the failure of the previous
    // case is gone before the next one is set.
    for (const auto& [name, failure] : failures) failure->reset();
    auto it = failures.find(op);
    // Guards the dereference below against a misspelt name. The assertion returns from Break only;
    // the calling test goes on with no operation failing, though it is already marked as failed.
    ASSERT_NE(it, failures.end()) << op;
    *it->second = "boom";
  }

  // Members are destroyed in reverse order of declaration, so the server, being first, outlives
  // the session and the services.
  fakediscord::Server server_;
  std::unique_ptr<discord::Session> session_;
  std::shared_ptr<fakes::LevelRepo> levels_;
  std::shared_ptr<fakes::SettingsRepo> settings_;
  std::shared_ptr<services::level::Service> level_service_;
  std::shared_ptr<services::levelsettings::Service> settings_service_;
  std::shared_ptr<services::Services> saved_global_;
};

// The range is that of int64: 2^63 - 1 passes and 2^63, one more, is refused, while -2^63 still
// fits. A leading plus sign is accepted; blanks, trailing letters and hexadecimal are not.
TEST_F(LevelHandlersTest, ParseGuildIDAcceptsSignedInt64TextsOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {ex::kGuild, true, kGuildID},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"+12", true, 12},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},  // a valid unsigned snowflake, beyond int64
      {"", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"0x1f", false, 0},
  };
  for (const auto& c : cases) {
    // The empty text also turns the event into one from outside a guild, and it gets the same
    // refusal.
    auto e = Event("leaderboard", Json::array(), c.text);
    const auto id = shared::ParseGuildID(*session_, e);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    // Refused cases list 0 as the wanted value, which is what value_or gives for an empty result.
    // The check above tells them apart from a real id.
    EXPECT_EQ(id.value_or(0), c.want) << c.text;
    // On success nothing may be sent, because the interaction's single answer still belongs to the
    // calling handler. On failure ParseGuildID has answered already, so a caller only has to
    // return.
    if (c.ok) {
      EXPECT_TRUE(Callbacks(e).empty()) << c.text;
    } else {
      EXPECT_EQ(EphemeralText(e), "Invalid guild ID.") << c.text;
    }
  }
}

TEST_F(LevelHandlersTest, MissingServicesAreRefusedByEveryCommandThatNeedsThem) {
  // With leveling on, the switch cannot be what stops a command, so the text seen comes from the
  // service guards or from the command itself.
  settings_->enabled[kGuildID] = true;
  struct Case {
    const char* what;
    std::shared_ptr<services::Services> global;
    std::string command;
    Json options;
    std::string want;  // empty: the command goes past the service guards
  };
  // The first member of Services is the level service and the second the settings service. Each of
  // these two bundles lacks one of them, which differs from a null Global, where there is no
  // bundle at all.
  auto only_settings =
      std::make_shared<services::Services>(services::Services{nullptr, settings_service_});
  auto only_level =
      std::make_shared<services::Services>(services::Services{level_service_, nullptr});
  const std::string unavailable(shared::kTextServiceUnavailable);
  // The cases share one settings repository and run in order. A case that gets past the guards
  // really changes it, so the order matters.
  Case cases[] = {
      {"no Global", nullptr, "leaderboard", Json::array(), unavailable},
      {"no Global", nullptr, "rewards", Json::array(), unavailable},
      {"no Global", nullptr, "rank", Json::array(), unavailable},
      {"no Global", nullptr, "slvl", Sub("toggle"), unavailable},
      {"no Global", nullptr, "slvl",
       Sub("set-message", {{{"name", "message"}, {"type", 3}, {"value", "x"}}}), unavailable},
      {"settings only", only_settings, "leaderboard", Json::array(), unavailable},
      {"settings only", only_settings, "rank", Json::array(), unavailable},
      {"settings only", only_settings, "rewards", Json::array(), "No rewards configured yet."},
      {"settings only", only_settings, "slvl",
       Sub("set", {{{"name", "user"}, {"type", 6}, {"value", ex::kBob}},
                   {{"name", "level"}, {"type", 4}, {"value", 3}}}),
       unavailable},
      // The settings setters need the settings service alone.
      {"settings only", only_settings, "slvl",
       Sub("set-message", {{{"name", "message"}, {"type", 3}, {"value", "x"}}}),
       "Level up message set."},
      {"level only", only_level, "leaderboard", Json::array(), unavailable},
      {"level only", only_level, "rewards", Json::array(), unavailable},
      {"level only", only_level, "rank", Json::array(), unavailable},
      {"level only", only_level, "slvl", Sub("toggle"), unavailable},
      // Last: it switches leveling off for the cases above.
      {"settings only", only_settings, "slvl", Sub("toggle"),
       "Leveling system disabled for this server."},
  };
  for (auto& c : cases) {
    // Handlers are called after the swap, so they must look at Global on each call; a pointer kept
    // from an earlier case would give the wrong text here.
    services::Global = c.global;
    auto e = Event(c.command, c.options);
    if (c.command == "slvl") {
      commands::level::config::SlvlHandler(*session_, e);
    } else if (c.command == "leaderboard") {
      commands::level::public_::LeaderboardHandler(*session_, e);
    } else if (c.command == "rewards") {
      commands::level::public_::RewardsHandler(*session_, e);
    } else {
      commands::level::public_::RankHandler(*session_, e);
    }
    EXPECT_EQ(EphemeralText(e), c.want) << c.what << " /" << c.command << " " << c.options;
  }
}

// The fakes fail with "boom", and the wanted texts do not contain it: the underlying error must
// not reach the user.
TEST_F(LevelHandlersTest, ServiceErrorsBecomeFixedTextsAndChangeNothing) {
  settings_->enabled[kGuildID] = true;
  struct Case {
    // The name must be one that Break knows. The same operation may appear with several commands:
    // the failing switch read is tried with rank, leaderboard and a subcommand of slvl.
    std::string failing;  // the repository operation that fails
    std::string command;
    Json options;
    std::string want;
  } cases[] = {
      {"SetLevelSystemEnabled", "slvl", Sub("toggle"), "Failed to toggle leveling system."},
      {"SetLevel", "slvl",
       Sub("set", {{{"name", "user"}, {"type", 6}, {"value", ex::kBob}},
                   {{"name", "level"}, {"type", 4}, {"value", 3}}}),
       "Failed to set level."},
      {"SetLevelUpChannel", "slvl",
       Sub("set-channel", {{{"name", "channel"}, {"type", 7}, {"value", ex::kAnnounce}}}),
       "Failed to set level up channel."},
      {"SetLevelUpMessage", "slvl",
       Sub("set-message", {{{"name", "message"}, {"type", 3}, {"value", "hi"}}}),
       "Failed to set level up message."},
      {"SetRoleRewardForLevel", "slvl",
       Sub("set-reward", {{{"name", "level"}, {"type", 4}, {"value", 5}},
                          {{"name", "role"}, {"type", 8}, {"value", ex::kRoleMember}}}),
       "Failed to set reward."},
      {"TopLevels", "leaderboard", Json::array(), "Failed to load leaderboard."},
      {"ListRoleRewards", "rewards", Json::array(), "Failed to load rewards."},
      {"GetLevel", "rank", Json::array(), "Failed to load level."},
      {"IsLevelSystemEnabled", "rank", Json::array(), "Failed to load leveling settings."},
      {"IsLevelSystemEnabled", "leaderboard", Json::array(), "Failed to load leveling settings."},
      {"IsLevelSystemEnabled", "slvl",
       Sub("set-message", {{{"name", "message"}, {"type", 3}, {"value", "hi"}}}),
       "Failed to load leveling settings."},
  };
  for (auto& c : cases) {
    // Exactly one operation fails in each round. The first case also shows that a failed toggle
    // leaves leveling on, because the later cases would otherwise be stopped by the switch.
    Break(c.failing);
    auto e = Event(c.command, c.options);
    if (c.command == "slvl") {
      commands::level::config::SlvlHandler(*session_, e);
    } else if (c.command == "leaderboard") {
      commands::level::public_::LeaderboardHandler(*session_, e);
    } else if (c.command == "rewards") {
      commands::level::public_::RewardsHandler(*session_, e);
    } else {
      commands::level::public_::RankHandler(*session_, e);
    }
    EXPECT_EQ(EphemeralText(e), c.want) << c.failing;
  }
  // Checked once after the loop, which is enough because nothing but the switch was seeded: a
  // single write slipping through in any case would leave a trace here.
  EXPECT_EQ(levels_->RowCount(), 0u);
  EXPECT_TRUE(settings_->channel.empty());
  EXPECT_TRUE(settings_->message.empty());
  EXPECT_TRUE(settings_->role.empty());
  EXPECT_TRUE(settings_->enabled.at(kGuildID));
}

TEST_F(LevelHandlersTest, PermissionGuardRunsBeforeEverythingElseInSlvl) {
  // Leveling off and the settings read broken: the permission text still comes first.
  settings_->fail_switch_read = "boom";
  // Sets every bit except Manage Server, so no other permission, not even the administrator bit,
  // can stand in for it.
  const std::uint64_t all_but_manage = ~discord::kPermissionManageGuild;
  // The subcommands come without their options, so the permission text must also precede any
  // complaint about a missing option.
  for (const char* sub : {"toggle", "set", "set-channel", "set-message", "set-reward"}) {
    auto e = Event("slvl", Sub(sub), ex::kGuild, all_but_manage);
    commands::level::config::SlvlHandler(*session_, e);
    EXPECT_EQ(EphemeralText(e), shared::kTextNoPermission) << sub;
    // A fresh event is needed because an interaction takes one answer only. Permissions that are
    // absent count as not granted.
    auto none = Event("slvl", Sub(sub), ex::kGuild, std::nullopt);
    commands::level::config::SlvlHandler(*session_, none);
    EXPECT_EQ(EphemeralText(none), shared::kTextNoPermission) << sub << " without permissions";
  }
  // Manage Server alone is enough.
  settings_->fail_switch_read.reset();
  // No switch was stored for the guild in this test, and a guild without one counts as off, so the
  // toggle turns leveling on.
  auto e = Event("slvl", Sub("toggle"), ex::kGuild, discord::kPermissionManageGuild);
  commands::level::config::SlvlHandler(*session_, e);
  EXPECT_EQ(EphemeralText(e), "Leveling system enabled for this server.");
}

// What counts is the kind of value received, not the declared type. A level sent as the text "5"
// is not parsed, and a user sent as the number 42 is not turned into an id; both are reported
// exactly like an option that was not sent.
TEST_F(LevelHandlersTest, OptionsOfTheWrongTypeCountAsMissing) {
  settings_->enabled[kGuildID] = true;
  struct Case {
    Json options;
    std::string want;
  } cases[] = {
      {Sub("set", {{{"name", "user"}, {"type", 6}, {"value", ex::kBob}},
                   {{"name", "level"}, {"type", 3}, {"value", "5"}}}),
       "Missing level option."},
      {Sub("set", {{{"name", "user"}, {"type", 4}, {"value", 42}},
                   {{"name", "level"}, {"type", 4}, {"value", 5}}}),
       "Missing user option."},
      {Sub("set", {{{"name", "level"}, {"type", 4}, {"value", 5}}}), "Missing user option."},
      {Sub("set-channel", {{{"name", "channel"}, {"type", 7}, {"value", true}}}),
       "Missing channel option."},
      {Sub("set-message", {{{"name", "message"}, {"type", 3}, {"value", 12}}}),
       "Missing message option."},
      {Sub("set-reward", {{{"name", "role"}, {"type", 8}, {"value", ex::kRoleMember}}}),
       "Missing level option."},
      {Sub("set-reward", {{{"name", "level"}, {"type", 4}, {"value", 5}},
                          {{"name", "role"}, {"type", 8}, {"value", 99}}}),
       "Missing role option."},
  };
  for (auto& c : cases) {
    auto e = Event("slvl", c.options);
    commands::level::config::SlvlHandler(*session_, e);
    EXPECT_EQ(EphemeralText(e), c.want) << c.options;
  }
  // The refusals must come before any write. In several cases one of the two options is valid, and
  // even then nothing may be stored.
  EXPECT_EQ(levels_->RowCount(), 0u);
  EXPECT_TRUE(settings_->role.empty());
}

// Discord numbers arrive as doubles and are stored as int64. Truncation drops the fraction, so
// -2.9 becomes -2 and not -3; 1e30 lies beyond the int64 range and is held at its maximum.
// Negative levels are accepted as they are.
TEST_F(LevelHandlersTest, LevelsAreTruncatedTowardZeroAndSaturated) {
  settings_->enabled[kGuildID] = true;
  struct Case {
    Json value;
    std::int64_t want;
  } cases[] = {
      {7, 7}, {-3, -3}, {2.9, 2}, {-2.9, -2}, {1e30, std::numeric_limits<std::int64_t>::max()},
  };
  for (auto& c : cases) {
    auto e = Event("slvl", Sub("set", {{{"name", "user"}, {"type", 6}, {"value", ex::kBob}},
                                       {{"name", "level"}, {"type", 4}, {"value", c.value}}}));
    commands::level::config::SlvlHandler(*session_, e);
    EXPECT_EQ(EphemeralText(e),
              "Level set to " + std::to_string(c.want) + " for <@" + ex::kBob + ">.");
    // Stops the test before the next line dereferences a row that does not exist. Each case
    // overwrites Bob's single row, so the level read is that of the current case.
    ASSERT_TRUE(levels_->Row(kGuildID, kBobID));
    EXPECT_EQ(levels_->Row(kGuildID, kBobID)->Level, c.want);
    // The same value goes through set-reward, which must convert it the same way. Rewards are
    // keyed by guild and level, so 2.9 has to be found under level 2.
    auto r = Event(
        "slvl", Sub("set-reward", {{{"name", "level"}, {"type", 4}, {"value", c.value}},
                                   {{"name", "role"}, {"type", 8}, {"value", ex::kRoleMember}}}));
    commands::level::config::SlvlHandler(*session_, r);
    EXPECT_EQ(EphemeralText(r),
              "Reward set: level " + std::to_string(c.want) + " -> <@&" + ex::kRoleMember + ">");
    EXPECT_EQ(settings_->role.count({kGuildID, c.want}), 1u);
  }
}

// An award of the member in progress owns the member's row from its read to its write. /slvl set
// of that member waits for it and is applied after it; were it applied in between, the award
// would write its stale level over the one just set.
TEST_F(LevelHandlersTest, SetWaitsForAnAwardOfTheSameMemberInProgressAndAppliesAfterIt) {
  settings_->enabled[kGuildID] = true;
  levels_->Put({kGuildID, kBobID, 4, 99});  // level 4 never rolls: the award levels Bob up to 5
  // mu guards the three flags, which the award thread and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  bool award_writing = false, set_reached = false, set_during_award = false;
  // The hook runs on whichever thread calls the repository: UpsertLevel comes from the award,
  // SetLevel from the command.
  levels_->on_call = [&](std::string_view op) {
    std::unique_lock<std::mutex> lock(mu);
    if (op == "SetLevel") {
      set_reached = true;
      cv.notify_all();
    } else if (op == "UpsertLevel") {
      // The award has read the row and holds the member until this write is done.
      award_writing = true;
      cv.notify_all();
      // A wait that proves an absence: an unguarded set reaches the repository within
      // microseconds of being sent, so it would show up here long before this ends.
      set_during_award = cv.wait_for(lock, 1s, [&] { return set_reached; });
    }
  };
  // The award needs its own thread because its write is held up in the hook while the test thread
  // runs the command.
  std::thread award([&] {
    auto r = level_service_->HandleMessage(Context::Background(), kGuildID, kBobID);
    EXPECT_TRUE(r.ok() && r->LeveledUp);
  });
  bool holding;
  {
    // The lock is confined to this block. Were it still held during the handler call, the hook
    // would lock mu again on the same thread and the test would hang.
    std::unique_lock<std::mutex> lock(mu);
    holding = cv.wait_for(lock, kWait, [&] { return award_writing; });
  }
  // A std::thread destroyed while joinable terminates the process, and FAIL returns from the test,
  // so the join comes first.
  if (!holding) {
    award.join();
    FAIL() << "the award never reached its write";
  }

  auto e = Event("slvl", Sub("set", {{{"name", "user"}, {"type", 6}, {"value", ex::kBob}},
                                     {{"name", "level"}, {"type", 4}, {"value", 12}}}));
  commands::level::config::SlvlHandler(*session_, e);
  // After the join the flags can be read without the lock, and no award can still be inside the
  // hook, which refers to locals of this test.
  award.join();
  levels_->on_call = nullptr;
  EXPECT_FALSE(set_during_award) << "the set was applied while the award held the member";
  EXPECT_EQ(EphemeralText(e), "Level set to 12 for <@" + std::string(ex::kBob) + ">.");
  auto row = levels_->Row(kGuildID, kBobID);
  ASSERT_TRUE(row);
  // The award leaves Bob at level 5. Finding 12 with no XP shows that the set came last and
  // replaced the whole row; in the opposite order the award's 5 would stand here.
  EXPECT_EQ(row->Level, 12);
  EXPECT_EQ(row->XP, 0);
}

TEST_F(LevelHandlersTest, DispatchWithoutOptionsSendsNothingAndUnknownNamesAreRefused) {
  auto none = Event("slvl");
  commands::level::config::SlvlHandler(*session_, none);
  EXPECT_TRUE(Callbacks(none).empty());
  // Names are matched exactly, case included, and an empty name is no exception. Leveling is off
  // in this test, so the refusal does not depend on the switch.
  for (const char* name : {"Toggle", "remove", "set_level", ""}) {
    auto e = Event("slvl", Sub(name));
    commands::level::config::SlvlHandler(*session_, e);
    EXPECT_EQ(EphemeralText(e), "Invalid subcommand.") << name;
  }
}

TEST_F(LevelHandlersTest, RankOutsideAGuildSkipsTheSwitchAndAnswersInvalidGuildID) {
  settings_->fail_switch_read = "boom";  // would answer otherwise
  // The empty guild makes Event put alice on the interaction itself, with no member.
  auto e = Event("rank", Json::array({{{"name", "user"}, {"type", 6}, {"value", ex::kBob}}}), "");
  commands::level::public_::RankHandler(*session_, e);
  EXPECT_EQ(EphemeralText(e), "Invalid guild ID.");
  // The option's user was still looked up.
  bool looked_up = false;
  for (auto& r : server_.Requests()) {
    looked_up |= r.method == "GET" && r.path == "/api/v10/users/" + std::string(ex::kBob);
  }
  EXPECT_TRUE(looked_up);
}

TEST_F(LevelHandlersTest, RankWithoutAnyUserSendsNothing) {
  settings_->enabled[kGuildID] = true;
  auto e = Event("rank");
  // The event is from a guild, so the interaction has no user of its own either. With the member's
  // user removed, nobody is left to draw a card for.
  e.interaction.member->user.reset();
  commands::level::public_::RankHandler(*session_, e);
  EXPECT_TRUE(Callbacks(e).empty());
}

TEST_F(LevelHandlersTest, RankOptionThatIsNoUserIdShowsTheInvokersCard) {
  settings_->enabled[kGuildID] = true;
  // The number becomes 42.0, which is not text and so not a user id. The command falls back to the
  // invoker instead of refusing. Alice has no stored row here, and a card is still sent.
  auto e = Event("rank", Json::array({{{"name", "user"}, {"type", 6}, {"value", 42}}}));
  commands::level::public_::RankHandler(*session_, e);
  ASSERT_EQ(Callbacks(e).size(), 1u);
  auto reply = server_.ReplyTo(e.interaction.id);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->files.size(), 1u);
  EXPECT_EQ(reply->files[0].filename, "levelcard.png");
  // No lookup was made: the card is the invoker's, drawn from the interaction's own record.
  for (auto& r : server_.Requests()) {
    // rfind with position 0 can match only at the start of the path, so the result is 0 exactly
    // when the path has this prefix.
    EXPECT_NE(r.path.rfind("/api/v10/users/", 0), 0u) << r.path;
  }
}

}  // namespace
