// The harness's checks of the bot's answers, made as assertions of the running test: these
// members are part of the test support linked into test binaries only.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/bot_harness.hpp"

namespace testsupport {

using std::chrono::milliseconds;

std::optional<fakediscord::InteractionReply> BotHarness::Invoke(
    const fakediscord::InteractionSpec& shape, milliseconds timeout) {
  auto injected = server_.InjectInteraction(shape);
  auto reply = server_.WaitForReply(injected.id, timeout);
  if (!reply) {
    ADD_FAILURE() << "no answer to /" << shape.command_name << " " << shape.options.dump()
                  << "; bot log:\n"
                  << Log();
    return std::nullopt;
  }
  // Every command answers at most once. Proving an absence: a stray second answer would show
  // up within this time.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(CallbackCount(injected.id), 1) << "/" << shape.command_name << " answered twice";
  return reply;
}

std::string BotHarness::InvokeEphemeral(const fakediscord::InteractionSpec& shape) {
  auto reply = Invoke(shape);
  if (!reply) return "";
  EXPECT_EQ(reply->type, 4);
  EXPECT_FALSE(reply->multipart);
  EXPECT_EQ(reply->data.value("flags", 0), 64) << reply->data.dump();
  EXPECT_FALSE(reply->data.contains("embeds") && !reply->data["embeds"].empty());
  return reply->data.value("content", "");
}

}  // namespace testsupport
