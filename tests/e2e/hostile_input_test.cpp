// Whole-process tests of input built to break the bot: the real binary against the Discord
// emulator, fed events no real Discord sends. The bot drops what it cannot use and answers on.

#include <gtest/gtest.h>

#include <string>

#include "support/bot_harness.hpp"

namespace {

namespace world = testsupport::world;

// An INTERACTION_CREATE of /slvl whose options nest `depth` levels deep, as JSON text: a Json
// value that deep could not even be written out by the emulator's recursive dump.
std::string DeeplyNestedInteraction(const testsupport::BotHarness& h, const std::string& id,
                                    int depth) {
  std::string options;
  options.reserve(static_cast<std::size_t>(depth) * 40);
  for (int n = 0; n < depth; ++n) options += R"([{"name":"group","type":2,"options":)";
  options += "[]";
  for (int n = 0; n < depth; ++n) options += "}]";
  return R"({"id":")" + id + R"(","application_id":"1100000000000000001","type":2,)" +
         R"("token":"deep-interaction-token","version":1,"guild_id":")" + h.guild() +
         R"(","channel_id":")" + world::kGeneral + R"(","member":{"user":{"id":")" + world::kAdmin +
         R"(","username":"ada"},"roles":[],"permissions":"8"},)" +
         R"("data":{"id":"1","name":"slvl","type":1,"options":)" + options + "}}";
}

TEST(HostileInputE2E, OptionsNestedFarDeeperThanDiscordNestsAreDroppedAndTheBotAnswersOn) {
  testsupport::BotHarness h;
  ASSERT_TRUE(h.started());
  const std::string id = "1400000000000000001";
  ASSERT_GT(h.discord().DispatchRaw("INTERACTION_CREATE", DeeplyNestedInteraction(h, id, 100000)),
            0);
  // The Gateway reads in order: the answer to /ping comes only from a bot that got past it.
  auto reply = h.Invoke(h.Command("ping"));
  ASSERT_TRUE(reply.has_value()) << h.Log();
  EXPECT_EQ(reply->data.value("content", ""), "Pong!");
  EXPECT_EQ(h.CallbackCount(id), 0) << "a malformed interaction was answered";
}

}  // namespace
