/*
 * Checks how the level commands read the options of a subcommand and how they write mentions.
 * Interactions are built by hand, without a server or session: Opt makes an option, WithOptions
 * wraps a list of them, and SubcommandOptionMap turns the result into a table by name. The typed
 * readers then take values from that table. The table points into the interaction, so the
 * interaction must outlive it.
 */
#include "commands/level/shared/shared.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace shared = commands::level::shared;
using discord::InteractionOption;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The option's type is left unset, so the readers are tested on the kind of value alone. An empty
// value, {}, is what subcommands carry here.
InteractionOption Opt(std::string name, discord::OptionValue value,
                      std::vector<InteractionOption> nested = {}) {
  InteractionOption o;
  o.name = std::move(name);
  o.value = std::move(value);
  o.options = std::move(nested);
  return o;
}

discord::InteractionCreate WithOptions(std::vector<InteractionOption> top) {
  discord::InteractionCreate i;
  i.interaction.type = discord::kInteractionApplicationCommand;
  i.interaction.data.name = "slvl";
  i.interaction.data.options = std::move(top);
  return i;
}

TEST(SubcommandOptionMap, EmptyWithoutOptionsOrForSubcommandWithoutOptions) {
  EXPECT_TRUE(shared::SubcommandOptionMap(WithOptions({})).empty());
  EXPECT_TRUE(shared::SubcommandOptionMap(WithOptions({Opt("toggle", {})})).empty());
}

TEST(SubcommandOptionMap, KeysNestedOptionsOfFirstTopLevelOptionAndPointsIntoInteraction) {
  auto i = WithOptions({Opt("set", {}, {Opt("user", std::string("42")), Opt("level", 5.0)}),
                        Opt("set-reward", {}, {Opt("role", std::string("99"))})});
  // The interaction is a named local because the table stores pointers to its options. The checks
  // below compare addresses, so a copied option would fail them.
  auto table = shared::SubcommandOptionMap(i);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("user"), &i.interaction.data.options[0].options[0]);
  EXPECT_EQ(table.at("level"), &i.interaction.data.options[0].options[1]);
  // Further top-level options are ignored.
  EXPECT_EQ(table.count("role"), 0u);
}

TEST(SubcommandOptionMap, LaterOptionOfTheSameNameWins) {
  // Three options give two entries, and level ends up as 2.0, not 1.0.
  auto i = WithOptions(
      {Opt("set", {}, {Opt("level", 1.0), Opt("user", std::string("1")), Opt("level", 2.0)})});
  auto table = shared::SubcommandOptionMap(i);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(std::get<double>(table.at("level")->value), 2.0);
}

// The int64 maximum is about 9.22e18, so 9.3e18 is just beyond it and clamps, as infinity does.
// NaN has no nearest integer and becomes 0, which still counts as a value and not as missing.
TEST(IntegerOption, TruncatesTowardZeroAndSaturatesOutsideTheInt64Range) {
  struct Case {
    double value;
    std::int64_t want;
  } cases[] = {
      {5.0, 5},
      {-3.0, -3},
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {9007199254740993.0, 9007199254740992},  // beyond 2^53 the double already rounded
      {9.3e18, kMax},
      {-9.3e18, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    auto i = WithOptions({Opt("set", {}, {Opt("level", c.value)})});
    auto got = shared::IntegerOption(shared::SubcommandOptionMap(i), "level");
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

// No conversion is attempted: the text "5" is not parsed and true is not taken as 1.
TEST(IntegerOption, AbsentOrNonNumericValueCountsAsMissing) {
  auto i = WithOptions(
      {Opt("set", {},
           {Opt("text", std::string("5")), Opt("flag", true), Opt("nothing", std::monostate{})})});
  auto table = shared::SubcommandOptionMap(i);
  for (const char* name : {"text", "flag", "nothing", "absent"}) {
    EXPECT_FALSE(shared::IntegerOption(table, name).has_value()) << name;
  }
}

// Surrounding blanks and the {user} placeholder stay in the text. An empty text is a value that
// was given, so it differs from an absent option.
TEST(TextOption, ReturnsTextUnchangedAndTreatsOtherValueTypesAsMissing) {
  auto i =
      WithOptions({Opt("set-message", {},
                       {Opt("message", std::string("  GG {user} ")), Opt("empty", std::string()),
                        Opt("number", 42.0), Opt("flag", false)})});
  auto table = shared::SubcommandOptionMap(i);
  EXPECT_EQ(shared::TextOption(table, "message"), std::optional<std::string>("  GG {user} "));
  EXPECT_EQ(shared::TextOption(table, "empty"), std::optional<std::string>(""));
  for (const char* name : {"number", "flag", "absent"}) {
    EXPECT_FALSE(shared::TextOption(table, name).has_value()) << name;
  }
}

TEST(Mentions, FormatUserChannelAndRole) {
  EXPECT_EQ(shared::UserMention("42"), "<@42>");
  EXPECT_EQ(shared::ChannelMention("77"), "<#77>");
  EXPECT_EQ(shared::RoleMention("99"), "<@&99>");
}

}  // namespace
