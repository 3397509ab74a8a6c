// /rank end to end: the card comes back as the one attachment of a public reply; the test decodes
// it, and checks which avatar the bot asked the CDN for.

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/bot_harness.hpp"
#include "support/pg.hpp"

namespace {

using fakediscord::Json;
using testsupport::BotHarness;
using testsupport::Opt;
namespace w = testsupport::world;

struct Picture {
  int width = 0;
  int height = 0;
  long long pixels_of_colour = 0;  // pixels exactly of the colour asked for
};

struct Reader {
  const std::string* bytes;
  std::size_t pos = 0;
};

cairo_status_t ReadChunk(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  if (r->pos + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// Decodes the PNG and counts the pixels of one RGB colour (the avatar fixtures are solid).
Picture Decode(const std::string& png, std::uint32_t rgb) {
  Reader reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadChunk, &reader);
  Picture p;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < p.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < p.width; ++x) {
        if ((row[x] & 0xffffff) == rgb && (row[x] >> 24) == 0xff) ++p.pixels_of_colour;
      }
    }
  }
  cairo_surface_destroy(s);
  return p;
}

// The card of a successful reply: one file "levelcard.png", no text, no flags, no embed.
std::string Card(const std::optional<fakediscord::InteractionReply>& reply) {
  if (!reply) return "";
  EXPECT_EQ(reply->type, 4);
  EXPECT_TRUE(reply->multipart);
  EXPECT_EQ(reply->data.value("content", ""), "") << reply->data.dump();
  EXPECT_FALSE(reply->data.contains("flags") && reply->data["flags"].get<int>() != 0);
  EXPECT_TRUE(!reply->data.contains("embeds") || reply->data["embeds"].empty());
  if (reply->files.size() != 1) {
    ADD_FAILURE() << "expected one file, got " << reply->files.size() << ": "
                  << reply->payload.dump();
    return "";
  }
  EXPECT_EQ(reply->files[0].filename, "levelcard.png");
  EXPECT_EQ(reply->files[0].content_type, "application/octet-stream");
  return reply->files[0].bytes;
}

// The CDN requests (path and query) the bot made since the records were last cleared.
std::vector<std::string> CdnRequests(BotHarness& h) {
  std::vector<std::string> out;
  for (const auto& r : h.discord().Requests()) {
    if (r.method == "GET" && r.path.rfind("/api/", 0) != 0) out.push_back(r.target);
  }
  return out;
}

std::string Avatar(const std::string& user, const std::string& hash, const char* ext) {
  return "/avatars/" + user + "/" + hash + "." + ext + "?size=256";
}

std::string DefaultAvatar(int index) {
  return "/embed/avatars/" + std::to_string(index) + ".png?size=256";
}

Json UserOption(const std::string& id) { return Json::array({Opt("user", 6, id)}); }

class RankE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.started());
    testsupport::ExecSQL("INSERT INTO levelsettings (guild_id, levelsys) VALUES (" + h_.guild() +
                         ", true)");
    testsupport::ExecSQL("INSERT INTO levels (guild, user_id, level, xp) VALUES (" + h_.guild() +
                         ", " + w::kAdmin + ", 7, 42), (" + h_.guild() + ", " + w::kMember +
                         ", 3, 99)");
    h_.discord().ClearRecords();
  }

  BotHarness h_;
};

TEST_F(RankE2E, OwnCardIs900By300WithTheAvatarDrawn) {
  const std::string png = Card(h_.Invoke(h_.Command("rank", Json::array(), w::kAdmin, 0)));
  Picture p = Decode(png, 0x3366cc);
  EXPECT_EQ(p.width, 900);
  EXPECT_EQ(p.height, 300);
  EXPECT_GT(p.pixels_of_colour, 1000) << "the avatar's colour is missing from the card";
  EXPECT_EQ(CdnRequests(h_), std::vector<std::string>{Avatar(w::kAdmin, w::kAdminAvatar, "png")});
}

TEST_F(RankE2E, AnotherMembersCardUsesTheirRecordAndDefaultAvatar) {
  const std::string png = Card(h_.Invoke(h_.Command("rank", UserOption(w::kMember), w::kAdmin, 0)));
  Picture p = Decode(png, 0x3366cc);
  EXPECT_EQ(p.width, 900);
  EXPECT_EQ(p.height, 300);
  EXPECT_EQ(p.pixels_of_colour, 0) << "the invoker's avatar was drawn";
  // Discriminator "0": the default avatar is (id >> 22) % 6.
  const int index = static_cast<int>((std::stoull(w::kMember) >> 22) % 6);
  EXPECT_EQ(CdnRequests(h_), std::vector<std::string>{DefaultAvatar(index)});
  bool looked_up = false;
  for (const auto& r : h_.discord().Requests()) {
    looked_up |= r.method == "GET" && r.path == std::string("/api/v10/users/") + w::kMember;
  }
  EXPECT_TRUE(looked_up);

  // A legacy discriminator picks discriminator % 5 instead.
  h_.discord().ClearRecords();
  Card(h_.Invoke(h_.Command("rank", UserOption(w::kLegacy))));
  EXPECT_EQ(CdnRequests(h_), std::vector<std::string>{DefaultAvatar(1234 % 5)});
  // A member without a row gets a card too (level 0), and no row is created by looking.
  EXPECT_TRUE(testsupport::QuerySQL("SELECT 1 FROM levels WHERE guild = " + h_.guild() +
                                    " AND user_id = " + w::kLegacy)
                  .empty());
}

TEST_F(RankE2E, AnimatedAvatarIsAskedForAsGifAndLeftOut) {
  const std::string png = Card(h_.Invoke(h_.Command("rank", Json::array(), w::kAnimated, 0)));
  Picture p = Decode(png, 0xcc3333);
  EXPECT_EQ(p.width, 900);
  EXPECT_EQ(p.pixels_of_colour, 0);
  EXPECT_EQ(CdnRequests(h_),
            std::vector<std::string>{Avatar(w::kAnimated, w::kAnimatedAvatar, "gif")});
}

TEST_F(RankE2E, FailedLookupFallsBackToTheIdWithDefaultAvatarZero) {
  // A user Discord does not know, and one with an avatar whose lookup is refused: both are drawn
  // from the id alone (empty name), with the default avatar of index 0.
  for (const std::string& user : {std::string(w::kGhost), std::string(w::kAdmin)}) {
    h_.discord().ClearRecords();
    if (user == w::kAdmin) {
      h_.discord().QueueFault("GET", "/api/v10/users/" + user,
                              fakediscord::Fault::Status(404, 10013, "Unknown User"), 10);
    }
    const std::string png = Card(h_.Invoke(h_.Command("rank", UserOption(user), w::kMember, 0)));
    EXPECT_EQ(Decode(png, 0x3366cc).pixels_of_colour, 0) << user;
    EXPECT_EQ(CdnRequests(h_), std::vector<std::string>{DefaultAvatar(0)}) << user;
    h_.discord().ClearFaults();
  }
}

TEST_F(RankE2E, RefusalsAreEphemeralAndCarryNoCard) {
  testsupport::ExecSQL("UPDATE levelsettings SET levelsys = false WHERE guild_id = " + h_.guild());
  EXPECT_EQ(h_.InvokeEphemeral(h_.Command("rank", Json::array(), w::kMember, 0)),
            "Leveling system is disabled on this server. Use /slvl toggle to enable it.");
  // Outside a guild the switch is not read; the guild id then fails to parse.
  auto dm = h_.Command("rank", UserOption(w::kMember));
  dm.guild_id.clear();
  EXPECT_EQ(h_.InvokeEphemeral(dm), "Invalid guild ID.");
  EXPECT_TRUE(CdnRequests(h_).empty());
}

}  // namespace
