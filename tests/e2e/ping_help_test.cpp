// Whole-process tests of /ping and /help: what the bot answers, what it sends by direct message,
// and which interactions it leaves unanswered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.hpp"
#include "support/fakediscord/fakediscord.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using fakediscord::Json;
using testsupport::BotHarness;
namespace world = testsupport::world;

const char* const kLeveling =
    "The leveling system is a system that allows users to gain XP and level up. The system is "
    "based on the amount of messages sent in a server. The more messages you send, the more XP "
    "you gain. The more XP you gain, the higher your level will be. The leveling system is "
    "disabled by default, however you can enable/disable it by using the /slvl toggle command. "
    "You can also configure the leveling system by using the /slvl command.";

// The help embed as sent, except the author's URL, which is checked on its own.
Json ExpectedHelpEmbed() {
  Json fields = Json::array();
  for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"Fun Commands", "Here are the fun commands for the bot."},
           {"/ping", "Pong!"},
           {"/help", "Get help with the bot."},
           {"Leveling System", kLeveling},
           {"/slvl toggle", "Toggle the leveling system."},
           {"/slvl set", "Set the level of a user."}}) {
    fields.push_back({{"name", name}, {"value", value}});
  }
  return {{"title", "Kovra Bot Help"},
          {"description", "Here is the help for the bot."},
          {"color", 16753920},
          {"author", {{"name", "Kovra Bot"}}},
          {"fields", fields}};
}

// "inline": false means the same as leaving it out; anything else must match exactly.
Json NormaliseEmbed(Json e) {
  if (e.contains("fields")) {
    for (auto& f : e["fields"]) {
      if (f.contains("inline") && f["inline"] == false) f.erase("inline");
    }
  }
  return e;
}

// Checks the one message a /help sends into `dm`: the embed alone, exactly as it should be.
void ExpectHelpMessageIn(fakediscord::Server& discord, const std::string& dm) {
  auto msgs = discord.MessagesIn(dm);
  ASSERT_EQ(msgs.size(), 1u);
  const Json& body = msgs[0].body;
  ASSERT_TRUE(body.contains("embeds")) << body.dump();
  for (auto it = body.begin(); it != body.end(); ++it) {
    EXPECT_EQ(it.key(), "embeds") << "unexpected field in " << body.dump();
  }
  ASSERT_EQ(body["embeds"].size(), 1u) << body.dump();
  Json embed = NormaliseEmbed(body["embeds"][0]);
  ASSERT_TRUE(embed.contains("author")) << embed.dump();
  const std::string url = embed["author"].value("url", "");
  EXPECT_EQ(url.rfind("https://", 0), 0u) << "author url: " << url;
  embed["author"].erase("url");
  EXPECT_EQ(embed, ExpectedHelpEmbed()) << embed.dump(2);
}

std::size_t CountLines(const std::string& log, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : testsupport::SplitLines(log)) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

TEST(PingHelpTest, PingAnswersPongForTheWholeChannel) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  auto reply = h.Invoke(h.Command("ping", Json::array(), world::kMember, std::nullopt));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, 4);
  EXPECT_FALSE(reply->multipart);
  EXPECT_EQ(reply->data, Json({{"content", "Pong!"}})) << reply->data.dump();
}

TEST(PingHelpTest, HelpAnswersPrivatelyThenSendsTheEmbedByDirectMessage) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  auto& discord = h.discord();

  struct Case {
    const char* what;
    fakediscord::InteractionSpec shape;
    std::string user;
  };
  std::vector<Case> cases;
  cases.push_back({"in the guild", h.Command("help", Json::array(), world::kMember, std::nullopt),
                   world::kMember});
  // In a DM the interaction carries its user at the top level, with no member.
  auto inDm = h.Command("help", Json::array(), world::kLegacy, std::nullopt);
  inDm.guild_id = "";
  inDm.channel_id = discord.OpenDm(world::kLegacy);
  cases.push_back({"in a direct message", inDm, world::kLegacy});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    discord.ClearRecords();
    auto reply = h.Invoke(c.shape);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 4);
    EXPECT_EQ(reply->data, Json({{"content", "Check your DMs for help."}, {"flags", 64}}))
        << reply->data.dump();

    ASSERT_TRUE(discord.WaitForMessages(1, 10s)) << h.Log();
    bool opened = false;
    for (const auto& r : discord.Requests()) {
      if (r.method == "POST" && r.path == "/api/v10/users/@me/channels") {
        ASSERT_TRUE(r.json.has_value());
        EXPECT_EQ(r.json->value("recipient_id", ""), c.user);
        opened = true;
      }
    }
    EXPECT_TRUE(opened);
    ExpectHelpMessageIn(discord, discord.OpenDm(c.user));
  }
}

TEST(PingHelpTest, HelpToAMemberWhoRefusesDirectMessagesLogsNothing) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  auto& discord = h.discord();
  discord.SetDmsClosed(world::kMember, true);
  const std::string before = h.Log();

  auto reply = h.Invoke(h.Command("help", Json::array(), world::kMember, std::nullopt));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data.value("content", ""), "Check your DMs for help.");
  // The embed is tried once and refused (403); that is no error of the bot's.
  ASSERT_TRUE(discord.WaitForRequests("POST", "/api/v10/channels/*/messages", 1, 10s)) << h.Log();
  // Proving an absence: a log line about the refusal would come within this time.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(discord.MessagesIn(discord.OpenDm(world::kMember)).empty());
  EXPECT_EQ(h.Log(), before);
}

TEST(PingHelpTest, AFailingDirectMessageChannelIsLoggedOnceAndSendsNoEmbed) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  auto& discord = h.discord();
  discord.QueueFault("POST", "/api/v10/users/@me/channels",
                     fakediscord::Fault::Status(403, 50001, "Missing Access"));

  auto reply = h.Invoke(h.Command("help", Json::array(), world::kMember, std::nullopt));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data.value("content", ""), "Check your DMs for help.");

  ASSERT_TRUE(h.process()->WaitForStderr("Error creating DM channel: ", 10s)) << h.Log();
  // Proving an absence: a second line, or an embed sent all the same, would come within this time.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountLines(h.Log(), "Error creating DM channel: "), 1u) << h.Log();
  EXPECT_EQ(CountLines(h.Log(), "Missing Access"), 1u) << h.Log();
  EXPECT_TRUE(discord.Messages().empty());
}

TEST(PingHelpTest, OtherInteractionTypesAndUnknownNamesGetNoAnswer) {
  BotHarness h;
  ASSERT_TRUE(h.started());
  struct Case {
    int type;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{3, "ping"}, {5, "help"}, {2, "Ping"}, {2, "pong"}}) {
    auto shape = h.Command(c.name);
    shape.type = c.type;
    if (c.type == 2) shape.command_id = "399999999999999999";  // registered by something else
    EXPECT_TRUE(h.InvokeExpectingSilence(shape, 1000ms)) << "type " << c.type << " " << c.name;
  }
  // The process is undisturbed and still serves.
  auto reply = h.Invoke(h.Command("ping"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data.value("content", ""), "Pong!");
}

}  // namespace
