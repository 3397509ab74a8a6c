/*
 * Checks that the handler table matches the command catalogue and that Dispatch picks handlers
 * from such a table correctly. The dispatch tests replace the real handlers with spies under the
 * same names; Run sends one made-up interaction through Dispatch and returns the names of the
 * spies that ran.
 */
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "commands/catalogue_expected.hpp"
#include "commands/dispatch.hpp"
#include "discord/session.hpp"

namespace {

// The command names, in registration order, from the one catalogue the tests share.
std::vector<std::string> CatalogueNames() {
  std::vector<std::string> names;
  for (const auto& c : catalogue_expected::Commands()) names.push_back(c.at("name"));
  return names;
}

// Comparing sets catches both a command without a handler and a handler without a command; an
// entry holding an empty function is caught separately.
TEST(HandlersTest, OneForEachCommandOfTheCatalogueAndNoOther) {
  std::set<std::string> handled;
  for (const auto& [name, fn] : commands::Handlers()) {
    EXPECT_TRUE(static_cast<bool>(fn)) << name;
    handled.insert(name);
  }
  const std::vector<std::string> names = CatalogueNames();
  EXPECT_EQ(handled, std::set<std::string>(names.begin(), names.end()));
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
      // The init-capture gives each spy its own copy of the name: the loop variable is a
      // structured binding, which a lambda cannot capture plainly before C++20.
      spies_[name] = [this, name = name](discord::Session& s, const discord::InteractionCreate& i) {
        calls_.push_back(name);
        EXPECT_EQ(&s, session_.get());
        EXPECT_EQ(i.interaction.id, "4242");
      };
    }
  }

  // Clears the record first, so the result covers this one dispatch: empty when nothing ran, and
  // two entries if a handler ran twice.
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
    for (const std::string& name : CatalogueNames()) {
      EXPECT_EQ(Run(type, name), std::vector<std::string>{name}) << "type " << type;
    }
  }
}

// The same name is tried in both places: as an option it leaves the choice at "slvl", and as a
// top-level name it matches nothing.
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
  // Each case has one thing wrong. The first row pairs the command type, 2, with names that miss
  // by case, spacing or spelling; the second pairs real names with types that are neither command
  // nor autocomplete. Type 1 is Discord's own ping, unrelated to the command "ping".
  const std::vector<Case> cases = {
      {2, "Ping"}, {2, "pong"}, {2, "PING"}, {2, " ping"}, {2, "ping "}, {2, ""},
      {1, "ping"}, {3, "ping"}, {5, "help"}, {0, "rank"},  {6, "slvl"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Run(c.type, c.name).empty()) << "type " << c.type << " name '" << c.name << "'";
  }
}

}  // namespace
