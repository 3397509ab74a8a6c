/*
 * Checks both directions of the JSON layer: structs turned into request bodies, and event payloads
 * or REST replies turned into structs. The writer tests fill a struct and compare the result
 * either as a parsed value, where spacing and key order do not count, or as dumped text. The
 * reader tests feed literal JSON in and look at the fields that come out, mainly for absent, null
 * and wrongly typed input. The two event parsers return a result that may be empty, which is how
 * they refuse a payload without an exception. The last tests build very deep option chains to pin
 * down where each parser stops at kMaxOptionDepth.
 */
#include "discord/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace discord {
namespace {

// Json::parse throws on text that is not JSON, so the malformed inputs below are all valid JSON of
// the wrong shape.
Json P(const char* text) { return Json::parse(text); }

TEST(CommandJSON, CarriesOnlyNameDescriptionAndOptions) {
  ApplicationCommand c;
  c.id = "1";  // ids that Discord fills are never sent
  c.application_id = "2";
  c.guild_id = "3";
  c.name = "slvl";
  c.description = "Leveling System";
  ApplicationCommandOption set{1, "set", "Set the level of a user", false, {}};
  set.options.push_back({6, "user", "The user to set the level of", true, {}});
  set.options.push_back({4, "level", "The level to set the user to", true, {}});
  c.options.push_back({1, "toggle", "Toggle the leveling system", false, {}});
  // Pushed after its own two options are in place, because push_back copies: a later change to
  // `set` would not reach the command.
  c.options.push_back(set);
  // Equality covers the whole object, so an id that slipped into the body would fail here.
  // "required" is written even when false, whereas an empty options list is left out, as for
  // "toggle" and the two leaf options.
  EXPECT_EQ(CommandJSON(c), P(R"({"name":"slvl","description":"Leveling System","options":[
      {"type":1,"name":"toggle","description":"Toggle the leveling system","required":false},
      {"type":1,"name":"set","description":"Set the level of a user","required":false,"options":[
        {"type":6,"name":"user","description":"The user to set the level of","required":true},
        {"type":4,"name":"level","description":"The level to set the user to","required":true}]}]})"));
}

TEST(CommandJSON, OmitsOptionsWhenThereAreNone) {
  ApplicationCommand c;
  c.name = "ping";
  c.description = "Ping the bot";
  // Compared as text to show that no empty "options" array is written. Object keys are dumped in
  // sorted order, hence description before name.
  EXPECT_EQ(CommandJSON(c).dump(), R"({"description":"Ping the bot","name":"ping"})");
}

TEST(InteractionResponseJSON, Forms) {
  struct Case {
    const char* what;
    InteractionResponse response;
    const char* want;
  };
  // No case sets a type, yet every expected body has 4: that is the default of
  // InteractionResponse.
  InteractionResponse ephemeral;
  ephemeral.data.content = "Only you can see this.";
  ephemeral.data.flags = 64;
  InteractionResponse public_text;
  public_text.data.content = "Pong!";
  InteractionResponse embed;
  Embed e;
  e.title = "Top";
  e.color = 16096779;
  e.fields.push_back({"1. alice", "Level: **3**", false});
  embed.data.embeds.push_back(e);
  InteractionResponse file;
  // Only the index and the filename reach the JSON. The content "PNG" must not show up in it, as
  // file bytes travel outside this body.
  file.data.files.push_back({"levelcard.png", "", "PNG"});
  // Even with nothing to say, the "data" object is still written.
  InteractionResponse empty;
  // The table copies each response, so all of them have to be filled in before this point.
  Case cases[] = {
      {"ephemeral", ephemeral,
       R"({"type":4,"data":{"content":"Only you can see this.","flags":64}})"},
      {"public text", public_text, R"({"type":4,"data":{"content":"Pong!"}})"},
      {"embed", embed,
       R"({"type":4,"data":{"embeds":[{"title":"Top","color":16096779,
           "fields":[{"name":"1. alice","value":"Level: **3**","inline":false}]}]}})"},
      {"file", file, R"({"type":4,"data":{"attachments":[{"id":0,"filename":"levelcard.png"}]}})"},
      {"nothing", empty, R"({"type":4,"data":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InteractionResponseJSON(c.response), P(c.want)) << c.what;
  }
}

TEST(EmbedJSON, UnsetPartsAreAbsent) {
  Embed e;
  EXPECT_EQ(EmbedJSON(e).dump(), "{}");
  e.description = "d";
  e.url = "https://x";
  e.color = 0;  // zero is a colour (black), not "unset"
  // The empty middle member is dropped from the author object, while its name and icon stay.
  e.author = EmbedAuthor{"bot", "", "https://icon"};
  e.fields.push_back({"n", "v", true});
  EXPECT_EQ(EmbedJSON(e), P(R"({"description":"d","url":"https://x","color":0,
      "author":{"name":"bot","icon_url":"https://icon"},
      "fields":[{"name":"n","value":"v","inline":true}]})"));
}

TEST(MessageJSON, ContentEmbedAndDMBodies) {
  EXPECT_EQ(MessageContentJSON("GG <@1>, you reached level 2!").dump(),
            R"({"content":"GG <@1>, you reached level 2!"})");
  Embed e;
  e.title = "Help";
  EXPECT_EQ(MessageEmbedJSON(e).dump(), R"({"embeds":[{"title":"Help"}]})");
  // The id stays a quoted string. As a JSON number it would be above 2^53, where readers that use
  // doubles lose the last digits.
  EXPECT_EQ(DMChannelJSON("300000000000000001").dump(), R"({"recipient_id":"300000000000000001"})");
}

TEST(ParseMessageCreate, GuildMessageFromAHuman) {
  auto ev = ParseMessageCreate(P(R"({"id":"1200000000000000001","type":0,
      "channel_id":"900000000000000010","guild_id":"900000000000000001",
      "author":{"id":"300000000000000001","username":"alice","discriminator":"0",
                "global_name":"Alice","avatar":"8342729096ea3675442027381ff50dfe"},
      "member":{"roles":["5"],"nick":null},"content":"","mentions":[]})"));
  // Stops the test here if the event was refused, since the lines below dereference it.
  ASSERT_TRUE(ev);
  const Message& m = ev->message;
  EXPECT_EQ(m.id, "1200000000000000001");
  EXPECT_EQ(m.guild_id, "900000000000000001");
  EXPECT_EQ(m.author.id, "300000000000000001");
  EXPECT_FALSE(m.author.bot);  // absent means a human
  EXPECT_EQ(m.author.global_name, "Alice");
  ASSERT_TRUE(m.member);
  // In a message event the user is given by "author"; the member object has no user of its own.
  EXPECT_FALSE(m.member->user);
  // A null nick reads the same as an absent one: the empty string.
  EXPECT_EQ(m.member->nick, "");
  EXPECT_EQ(m.member->roles, std::vector<std::string>{"5"});
}

TEST(ParseMessageCreate, DMFromABotWithNullAvatar) {
  auto ev = ParseMessageCreate(P(R"({"id":"2","channel_id":"3",
      "author":{"id":"4","username":"b","discriminator":"4821","avatar":null,"bot":true}})"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->message.guild_id, "");
  EXPECT_TRUE(ev->message.author.bot);
  EXPECT_EQ(ev->message.author.avatar, "");
  // Without a "member" key the optional stays empty, instead of holding a member with blank
  // fields.
  EXPECT_FALSE(ev->message.member);
}

TEST(ParseMessageCreate, MalformedInputNeverThrows) {
  const char* inputs[] = {
      R"(null)",
      R"([])",
      R"("text")",
      R"({})",
      R"({"author":null,"member":"x","guild_id":null,"id":5.5})",
      R"({"author":{"id":{},"bot":"yes","username":7},"member":{"roles":"r","permissions":true}})",
      R"({"author":[1,2],"member":{"roles":[1,null,"2"],"user":5}})",
  };
  for (const char* in : inputs) {
    // Parsed outside the macro, so that only ParseMessageCreate is under the no-throw check.
    const Json j = P(in);
    EXPECT_NO_THROW({
      auto ev = ParseMessageCreate(j);
      if (ev) {
        // Holds for "bot":"yes" too: only a JSON boolean can set the flag, and other types leave
        // it false.
        EXPECT_FALSE(ev->message.author.bot) << in;
      }
    }) << in;
  }
  EXPECT_FALSE(ParseMessageCreate(P("null")));
  auto ev = ParseMessageCreate(P(R"({"author":[1,2],"member":{"roles":[1,null,"2"],"user":5}})"));
  ASSERT_TRUE(ev);
  // Traced through the input: the number 1 becomes "1", null is skipped and "2" is kept, so one
  // bad element does not cost the others.
  EXPECT_EQ(ev->message.member->roles, (std::vector<std::string>{"1", "2"}));
  // A user that is not an object is left unset, but the member around it survives.
  EXPECT_FALSE(ev->message.member->user);
}

TEST(ParseInteractionCreate, GuildCommandWithNestedOptions) {
  auto ev = ParseInteractionCreate(P(R"({"id":"1300000000000000001",
      "application_id":"1100000000000000001","type":2,"token":"secret-token","version":1,
      "guild_id":"900000000000000001","channel_id":"900000000000000010",
      "member":{"user":{"id":"300000000000000001","username":"alice","discriminator":"0",
                        "avatar":null,"global_name":"Alice"},
                "roles":[],"permissions":"2251799813685247","nick":null},
      "data":{"id":"1000000000000000042","name":"slvl","type":1,
              "options":[{"name":"set","type":1,"options":[
                  {"name":"user","type":6,"value":"300000000000000002"},
                  {"name":"level","type":4,"value":12},
                  {"name":"on","type":5,"value":true}]}]}})"));
  ASSERT_TRUE(ev);
  const Interaction& i = ev->interaction;
  EXPECT_EQ(i.id, "1300000000000000001");
  EXPECT_EQ(i.type, 2);
  EXPECT_EQ(i.token, "secret-token");
  EXPECT_EQ(i.guild_id, "900000000000000001");
  // In a guild the user sits inside the member, and the top-level user checked further down is
  // absent.
  ASSERT_TRUE(i.member && i.member->user);
  EXPECT_EQ(i.member->user->id, "300000000000000001");
  // 2^51 - 1: exact only if the string is parsed as an integer, never through a double.
  EXPECT_EQ(i.member->permissions, std::optional<std::uint64_t>(2251799813685247ull));
  EXPECT_FALSE(i.user);
  EXPECT_EQ(i.data.name, "slvl");
  ASSERT_EQ(i.data.options.size(), 1u);
  const InteractionOption& set = i.data.options[0];
  EXPECT_EQ(set.type, 1);
  // An option that only groups others has no value, which the variant shows as monostate.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(set.value));
  ASSERT_EQ(set.options.size(), 3u);
  EXPECT_EQ(std::get<std::string>(set.options[0].value), "300000000000000002");
  // Numbers arrive as double whatever the option's type, so the integer 12 is read back as 12.0.
  EXPECT_EQ(std::get<double>(set.options[1].value), 12.0);
  EXPECT_EQ(std::get<bool>(set.options[2].value), true);
}

TEST(ParseInteractionCreate, DMAndOddFields) {
  auto ev = ParseInteractionCreate(P(R"({"id":"1","type":2,"token":"t",
      "user":{"id":"18446744073709551615","username":"u"},
      "member":null,"data":{"name":"rank","options":[{"name":"user","type":6}, 7]}})"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->interaction.guild_id, "");
  EXPECT_FALSE(ev->interaction.member);
  ASSERT_TRUE(ev->interaction.user);
  // 2^64 - 1 comes through unchanged because ids are kept as text.
  EXPECT_EQ(ev->interaction.user->id, "18446744073709551615");
  // Of the two elements, the bare 7 is not an object and is skipped.
  ASSERT_EQ(ev->interaction.data.options.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ev->interaction.data.options[0].value));

  auto bad = ParseInteractionCreate(P(R"({"member":{"permissions":"12x"},"data":[]})"));
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->interaction.member);
  // The whole string has to be a number: "12x" yields no permissions, not 12.
  EXPECT_FALSE(bad->interaction.member->permissions);
  EXPECT_TRUE(bad->interaction.data.options.empty());
}

TEST(ParseInteractionCreate, MalformedInputNeverThrows) {
  const char* inputs[] = {
      R"({})",
      R"({"id":null,"type":"2","token":5,"member":[],"user":"u","data":null})",
      R"({"member":{"user":[],"permissions":-5,"roles":{}},"data":{"options":{}}})",
      R"({"data":{"options":[{"name":1,"type":"x","value":{},"options":"y"},null]}})",
      R"({"data":{"options":[{"name":"level","type":4,"value":1e300}]}})",
      R"({"guild_id":12345678901234567890,"member":{"permissions":"99999999999999999999"}})",
  };
  for (const char* in : inputs) {
    // Only the absence of an exception counts here; a refused event and a partly filled one both
    // pass.
    EXPECT_NO_THROW({ (void)ParseInteractionCreate(P(in)); }) << in;
  }
  // Picks the last input by index, so entries added to the table must go after it.
  auto huge = ParseInteractionCreate(P(inputs[5]));
  // The number is above 2^63 - 1 but below 2^64, so it has to be turned into text as an unsigned
  // value.
  EXPECT_EQ(huge->interaction.guild_id, "12345678901234567890");
  EXPECT_FALSE(huge->interaction.member->permissions) << "out of range is no permission set";
}

TEST(ParseRoles, PermissionsFromStringsAndJunkSkipped) {
  auto roles = ParseRoles(P(R"([{"id":"1","name":"a","permissions":"4503599627370495","position":3},
                                 "junk", {"id":"2","permissions":"x"}])"));
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].permissions, 4503599627370495ull);  // bits 0..51, sent as a string
  EXPECT_EQ(roles[0].position, 3);
  // A role with unreadable permissions gets 0, unlike an interaction's member, whose permissions
  // are then unset.
  EXPECT_EQ(roles[1].permissions, 0u);
  EXPECT_TRUE(ParseRoles(P("{}")).empty());
}

TEST(ParseApplicationCommand, ReadsTheCreatedCommand) {
  auto c = ParseApplicationCommand(P(R"({"id":"77","application_id":"11","guild_id":"9",
      "name":"rank","description":"Get your level card","version":"1","type":1,
      "default_member_permissions":null,
      "options":[{"type":6,"name":"user","description":"d"}]})"));
  EXPECT_EQ(c.id, "77");
  EXPECT_EQ(c.guild_id, "9");
  ASSERT_EQ(c.options.size(), 1u);
  EXPECT_FALSE(c.options[0].required);
}

// An options chain `depth` arrays deep, the innermost holding one valued option; built as text
// and parsed, since nlohmann's parser is iterative but its builders are not.
std::string NestedOptionsEvent(int depth) {
  std::string text = R"({"id":"5","type":2,"data":{"name":"slvl")";
  for (int n = 1; n <= depth; ++n) {
    // For depth 2 this opens a group "g" and, inside it, the option "v" with value 7; the closing
    // loop then adds "}]" twice.
    text += n < depth ? R"(,"options":[{"name":"g","type":1)"
                      : R"(,"options":[{"name":"v","type":4,"value":7)";
  }
  for (int n = 0; n < depth; ++n) text += "}]";
  return text + "}}";
}

TEST(ParseInteractionCreate, OptionsNestedToTheCapParseAndOneDeeperIsMalformed) {
  auto at_cap = ParseInteractionCreate(Json::parse(NestedOptionsEvent(kMaxOptionDepth)));
  ASSERT_TRUE(at_cap);
  const std::vector<InteractionOption>* level = &at_cap->interaction.data.options;
  // Steps through the kMaxOptionDepth - 1 groups, which leaves `level` at the innermost list with
  // the valued option.
  for (int n = 1; n < kMaxOptionDepth; ++n) {
    ASSERT_EQ(level->size(), 1u) << "level " << n;
    EXPECT_EQ(level->front().name, "g");
    level = &level->front().options;
  }
  ASSERT_EQ(level->size(), 1u);
  EXPECT_EQ(std::get<double>(level->front().value), 7.0);

  EXPECT_FALSE(ParseInteractionCreate(Json::parse(NestedOptionsEvent(kMaxOptionDepth + 1))));
  // Far deeper than any stack would take, were the parser to follow the input down.
  EXPECT_FALSE(ParseInteractionCreate(Json::parse(NestedOptionsEvent(200000))));
  // An empty options array one level too deep holds no option and is harmless.
  std::string empty_below = NestedOptionsEvent(kMaxOptionDepth);
  // The inserted text ends in a comma, so the innermost option becomes "options":[],"value":7 and
  // the JSON stays valid.
  empty_below.insert(empty_below.find(R"("value":7)"), R"("options":[],)");
  EXPECT_TRUE(ParseInteractionCreate(Json::parse(empty_below)));
}

// Where an interaction that is too deep is refused as a whole, a command keeps its fields and the
// levels up to the cap.
TEST(ParseApplicationCommand, OptionsBelowTheCapAreLeftOut) {
  std::string text = R"({"id":"77","name":"slvl")";
  const int depth = 100000;
  for (int n = 0; n < depth; ++n) text += R"(,"options":[{"type":1,"name":"o")";
  for (int n = 0; n < depth; ++n) text += "}]";
  text += "}";
  auto c = ParseApplicationCommand(Json::parse(text));
  EXPECT_EQ(c.id, "77");
  int levels = 0;
  // Follows the first option of each list down to an empty one, so `levels` counts the lists that
  // hold something.
  for (const auto* o = &c.options; !o->empty(); o = &o->front().options) ++levels;
  EXPECT_EQ(levels, kMaxOptionDepth);
}

}  // namespace
}  // namespace discord
