#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/fun/ping.hpp"
#include "commands/help/help.hpp"
#include "commands/level/registry.hpp"
#include "discord/session.hpp"

namespace {

using HandlerFn = void (*)(discord::Session&, const discord::InteractionCreate&);

TEST(AllCommandsTest, HoldsTheDefinitionsThemselvesInRegistrationOrder) {
  const std::vector<const discord::ApplicationCommand*> want = {
      &commands::fun::Ping(),   &commands::help::Help(),         &commands::level::Slvl(),
      &commands::level::Rank(), &commands::level::Leaderboard(), &commands::level::Rewards(),
  };
  EXPECT_EQ(commands::AllCommands(), want);
  std::vector<std::string> names;
  for (const auto* c : commands::AllCommands()) names.push_back(c->name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"ping", "help", "slvl", "rank", "leaderboard", "rewards"}));
}

TEST(HandlersTest, EachNameMapsToItsOwnHandler) {
  const std::vector<std::pair<std::string, HandlerFn>> want = {
      {"help", commands::help::HelpHandler},
      {"leaderboard", commands::level::LeaderboardHandler},
      {"ping", commands::fun::PingHandler},
      {"rank", commands::level::RankHandler},
      {"rewards", commands::level::RewardsHandler},
      {"slvl", commands::level::SlvlHandler},
  };
  const auto& table = commands::Handlers();
  ASSERT_EQ(table.size(), want.size());
  for (const auto& [name, fn] : want) {
    auto it = table.find(name);
    ASSERT_NE(it, table.end()) << name;
    const HandlerFn* target = it->second.target<HandlerFn>();
    ASSERT_NE(target, nullptr) << name;
    EXPECT_EQ(*target, fn) << name;
  }
}

// A table of spies with the real names: which one ran, and with what.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = discord::Session::New("Bot unit-test", discord::SessionOptions{});
    ASSERT_TRUE(s.ok()) << s.error().message();
    session_ = std::move(s).value();
    for (const auto& [name, unused] : commands::Handlers()) {
      (void)unused;
      spies_[name] = [this, name = name](discord::Session& s, const discord::InteractionCreate& i) {
        calls_.push_back(name);
        EXPECT_EQ(&s, session_.get());
        EXPECT_EQ(i.interaction.id, "4242");
      };
    }
  }

  std::vector<std::string> Run(int type, const std::string& name,
                               std::vector<discord::InteractionOption> options = {}) {
    calls_.clear();
    discord::InteractionCreate ev;
    ev.interaction.id = "4242";
    ev.interaction.type = type;
    ev.interaction.data.name = name;
    ev.interaction.data.options = std::move(options);
    commands::Dispatch(spies_, *session_, ev);
    return calls_;
  }

  std::unique_ptr<discord::Session> session_;
  commands::HandlerTable spies_;
  std::vector<std::string> calls_;
};

TEST_F(DispatchTest, CommandAndAutocompleteReachExactlyTheNamedHandler) {
  for (int type : {discord::kInteractionApplicationCommand, discord::kInteractionAutocomplete}) {
    for (const char* name : {"ping", "help", "slvl", "rank", "leaderboard", "rewards"}) {
      EXPECT_EQ(Run(type, name), std::vector<std::string>{name}) << "type " << type;
    }
  }
}

TEST_F(DispatchTest, SubCommandsAreLeftToTheTopLevelHandler) {
  discord::InteractionOption setReward;
  setReward.name = "set-reward";
  setReward.type = discord::kOptionSubCommand;
  EXPECT_EQ(Run(2, "slvl", {setReward}), std::vector<std::string>{"slvl"});
  EXPECT_TRUE(Run(2, "set-reward").empty());
}

TEST_F(DispatchTest, UnknownNamesAndOtherTypesRunNothing) {
  struct Case {
    int type;
    std::string name;
  };
  const std::vector<Case> cases = {
      {2, "Ping"}, {2, "pong"}, {2, "PING"}, {2, " ping"}, {2, "ping "}, {2, ""},
      {1, "ping"}, {3, "ping"}, {5, "help"}, {0, "rank"},  {6, "slvl"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Run(c.type, c.name).empty()) << "type " << c.type << " name '" << c.name << "'";
  }
}

}  // namespace
