// /rank with a slow avatar: Discord drops an interaction not answered within 3 s, so a card that
// is not ready in time is deferred and delivered by editing the original response; one that is
// ready in time is answered exactly as always, with a single response.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/bot_harness.hpp"
#include "support/pg.hpp"
#include "support/picture.hpp"

namespace {

using namespace std::chrono_literals;
using fakediscord::Fault;
using fakediscord::Json;
using testsupport::BotHarness;
namespace w = testsupport::world;

constexpr auto kAvatarPath = "/avatars/**";
const testsupport::Rgba kAvatarColour{0x33, 0x66, 0xcc, 255};  // the admin's avatar fixture

// Pixels of the avatar's colour on a 900 x 300 card; -1 when the bytes are no such card.
long AvatarPixels(const std::string& png) {
  auto picture = testsupport::DecodePng(png);
  if (!picture || picture->width != 900 || picture->height != 300) return -1;
  long n = 0;
  for (const auto& p : picture->pixels) n += p == kAvatarColour;
  return n;
}

class RankDeferE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.started());
    testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + h_.guild() +
                         ", true)");
    h_.discord().ClearRecords();
  }

  int Patches() {
    int n = 0;
    for (const auto& r : h_.discord().Requests()) n += r.method == "PATCH";
    return n;
  }

  BotHarness h_;
};

TEST_F(RankDeferE2E, ASlowAvatarIsDeferredInTimeAndTheCardArrivesAsAnEdit) {
  h_.discord().QueueFault("GET", kAvatarPath, Fault::DelayHeaders(4000ms));
  auto rank = h_.discord().InjectInteraction(h_.Command("rank", Json::array(), w::kAdmin, 0));

  auto reply = h_.discord().WaitForReply(rank.id, 5s);
  ASSERT_TRUE(reply) << "no answer within Discord's deadline; bot log:\n" << h_.Log();
  EXPECT_EQ(reply->type, 5);
  EXPECT_FALSE(reply->multipart);
  EXPECT_LT(reply->latency, 3000ms);
  EXPECT_FALSE(reply->data.contains("flags")) << "the card is public: " << reply->data.dump();

  auto edit = h_.discord().WaitForEdit(rank.id, 15s);
  ASSERT_TRUE(edit) << "the card never came; bot log:\n" << h_.Log();
  EXPECT_GE(edit->latency, 4000ms);
  EXPECT_TRUE(edit->multipart);
  EXPECT_EQ(edit->payload, Json::parse(R"({"attachments":[{"id":0,"filename":"levelcard.png"}]})"));
  ASSERT_EQ(edit->files.size(), 1u);
  EXPECT_EQ(edit->files[0].part_name, "files[0]");
  EXPECT_EQ(edit->files[0].filename, "levelcard.png");
  EXPECT_EQ(edit->files[0].content_type, "application/octet-stream");
  EXPECT_GT(AvatarPixels(edit->files[0].bytes), 1000) << "the slow avatar is on the card";
  EXPECT_EQ(h_.CallbackCount(rank.id), 1);
  EXPECT_EQ(Patches(), 1);
}

TEST_F(RankDeferE2E, AnAvatarInTimeGivesTheSingleResponseOfOld) {
  h_.discord().QueueFault("GET", kAvatarPath, Fault::DelayHeaders(700ms));
  auto reply = h_.Invoke(h_.Command("rank", Json::array(), w::kAdmin, 0));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 4);
  EXPECT_TRUE(reply->multipart);
  EXPECT_EQ(
      reply->payload,
      Json::parse(R"({"type":4,"data":{"attachments":[{"id":0,"filename":"levelcard.png"}]}})"));
  ASSERT_EQ(reply->files.size(), 1u);
  EXPECT_EQ(reply->files[0].filename, "levelcard.png");
  EXPECT_EQ(reply->files[0].content_type, "application/octet-stream");
  EXPECT_GT(AvatarPixels(reply->files[0].bytes), 1000);
  // Proving an absence: a late deferral or edit would show up within this time.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(h_.CallbackCount(reply->interaction_id), 1);
  EXPECT_EQ(Patches(), 0);
}

}  // namespace
