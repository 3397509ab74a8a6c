// The rank card as pixels: every check decodes the PNG that RenderPNG returns.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rankcard/internal.hpp"
#include "rankcard/rankcard.hpp"
#include "support/http_fixture.hpp"
#include "support/picture.hpp"

#if defined(__SANITIZE_THREAD__)
// cairo recycles its context and pattern objects through lock-free pools built on its own
// atomic operations. cairo is not instrumented, so ThreadSanitizer cannot see those atomics and
// reports another thread's reuse of a recycled object as a race. Each card has its own surface
// and context; only what happens inside cairo and pixman is suppressed. This applies to the
// whole unit test binary, which is where cards are drawn on several threads at once.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcairo.so\n"
         "race:libpixman-1.so\n";
}
#endif

namespace rankcard {
namespace {

using testsupport::Picture;
using testsupport::Rgba;

constexpr int kBg = 20;  // #141414

std::string RenderBytes(const Data& d) {
  auto png = RenderPNG(common::Context::Background(), d);
  EXPECT_TRUE(png.ok()) << png.error().message();
  return png.ok() ? *png : std::string();
}

Picture Render(const Data& d) {
  std::string error;
  auto pic = testsupport::DecodePng(RenderBytes(d), &error);
  EXPECT_TRUE(pic.has_value()) << error;
  return pic ? *pic : Picture{};
}

Data Card(double percent = 0.42, std::string name = "Someone") {
  return Data{std::move(name), 3, 42, percent, ""};
}

bool IsGrey(const Rgba& c, int v) { return c.r == v && c.g == v && c.b == v; }

// Ink of white text on the dark background, 0 to 1.
double WhiteInk(const Picture& p, int x, int y) { return (p.At(x, y).r - kBg) / 235.0; }

// The largest white ink in row y over columns [x0, x1).
double RowInk(const Picture& p, int y, int x0, int x1) {
  double m = 0;
  for (int x = x0; x < x1; ++x) m = std::max(m, WhiteInk(p, x, y));
  return m;
}

bool SameRegion(const Picture& a, const Picture& b, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (!(a.At(x, y) == b.At(x, y))) return false;
    }
  }
  return true;
}

TEST(RenderPNG, Is900By300EightBitRgbWithoutAlpha) {
  const std::string bytes = RenderBytes(Card());
  auto header = testsupport::ReadPngHeader(bytes);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 900u);
  EXPECT_EQ(header->height, 300u);
  EXPECT_EQ(header->bit_depth, 8);
  EXPECT_EQ(header->colour_type, 2);  // truecolour, no alpha channel
  EXPECT_EQ(header->interlace, 0);
  auto pic = testsupport::DecodePng(bytes);
  ASSERT_TRUE(pic.has_value());
  EXPECT_EQ(pic->width, 900);
  EXPECT_EQ(pic->height, 300);
  EXPECT_FALSE(pic->has_alpha);
}

TEST(RenderPNG, BackgroundBandTrackAndDivider) {
  const Picture p = Render(Card(0));
  // Background.
  EXPECT_TRUE(IsGrey(p.At(5, 5), kBg));
  EXPECT_TRUE(IsGrey(p.At(150, 290), kBg));
  // The band's left edge slants from x 600 at the top to x 750 at the bottom; on a row the
  // edge lies at 600 + (y + 0.5) / 2 at the pixel centres' height.
  for (int y : {0, 100, 150, 299}) {
    const double edge = 600 + (y + 0.5) / 2;
    const int left = static_cast<int>(std::floor(edge)) - 1;
    const int right = static_cast<int>(std::floor(edge)) + 1;
    EXPECT_TRUE(IsGrey(p.At(left, y), kBg)) << "y " << y;
    if (y < 250) {  // the tag lies lower
      EXPECT_TRUE(IsGrey(p.At(right, y), 255)) << "y " << y;
    }
  }
  EXPECT_TRUE(IsGrey(p.At(899, 0), 255));
  EXPECT_TRUE(IsGrey(p.At(899, 299), 255));
  // Row 0: the edge at 600.25 covers three quarters of pixel 600.
  EXPECT_NEAR(p.At(600, 0).r, kBg + 0.75 * 235, 12);

  // Track: x 30 to 680, y 220 to 260, half-circle ends.
  EXPECT_TRUE(IsGrey(p.At(400, 219), kBg));
  EXPECT_TRUE(IsGrey(p.At(400, 220), 255));
  EXPECT_TRUE(IsGrey(p.At(400, 259), 255));
  EXPECT_TRUE(IsGrey(p.At(400, 260), kBg));
  EXPECT_GT(p.At(30, 240).r, 240);
  EXPECT_TRUE(IsGrey(p.At(29, 240), kBg));
  EXPECT_GT(p.At(679, 240).r, 240);
  EXPECT_TRUE(IsGrey(p.At(681, 240), kBg));
  EXPECT_TRUE(IsGrey(p.At(31, 221), kBg));   // outside the rounded corner
  EXPECT_TRUE(IsGrey(p.At(678, 258), kBg));  // outside the rounded corner

  // Divider: y 99 to 101 between x 200 and 550, round caps reaching 199 and 551.
  EXPECT_TRUE(IsGrey(p.At(375, 99), 255));
  EXPECT_TRUE(IsGrey(p.At(375, 100), 255));
  EXPECT_TRUE(IsGrey(p.At(375, 98), kBg));
  EXPECT_TRUE(IsGrey(p.At(375, 101), kBg));
  // A cap pixel holds a quarter of the unit circle: about 0.785 covered.
  EXPECT_NEAR(WhiteInk(p, 199, 99), M_PI / 4, 0.08);
  EXPECT_NEAR(WhiteInk(p, 550, 100), M_PI / 4, 0.08);
  EXPECT_TRUE(IsGrey(p.At(198, 100), kBg));
  EXPECT_TRUE(IsGrey(p.At(552, 99), kBg));
}

struct FillCase {
  double percent;
  double width;  // expected fill width in pixels
};

class FillWidth : public ::testing::TestWithParam<FillCase> {};

// The fill (#282828) over the white track, measured along pixel row 240 through the bar's
// middle: the summed coverage is the fill's width.
TEST_P(FillWidth, MeasuredAlongTheBar) {
  const FillCase c = GetParam();
  const Picture p = Render(Card(c.percent));
  double width = 0;
  for (int x = 30; x < 680; ++x) width += (255 - p.At(x, 240).r) / 215.0;
  EXPECT_NEAR(width, c.width, 0.25);
  // Nothing of the fill lies beyond the track.
  for (int x = 681; x < 720; ++x) ASSERT_TRUE(IsGrey(p.At(x, 240), kBg)) << "x " << x;
  if (c.width == 0) {
    // Not even a dot: the track keeps its left-right symmetry and its straight part is white.
    for (int y = 220; y < 260; ++y) {
      for (int i = 0; i < 25; ++i) {
        ASSERT_NEAR(p.At(30 + i, y).r, p.At(679 - i, y).r, 12) << "x " << 30 + i << " y " << y;
      }
      for (int x = 60; x < 650; ++x) ASSERT_TRUE(IsGrey(p.At(x, y), 255));
    }
  } else {
    EXPECT_LT(p.At(31, 240).r, 60);  // the fill starts with the track
    const int mid = static_cast<int>(30 + c.width / 2);
    EXPECT_TRUE(IsGrey(p.At(mid, 240), 40));
  }
}

INSTANTIATE_TEST_SUITE_P(Percents, FillWidth,
                         ::testing::Values(FillCase{-0.3, 0}, FillCase{0, 0}, FillCase{0.02, 13},
                                           FillCase{0.125, 81.25}, FillCase{0.42, 273},
                                           FillCase{0.99, 643.5}, FillCase{1.7, 650}));

TEST(RenderPNG, NarrowFillIsAnUprightCapsule) {
  // 0.02 gives a fill 13 wide and 40 high with corner radius 6.5, partly outside the track's
  // round end, where it shows on the background.
  const Picture p = Render(Card(0.02));
  EXPECT_TRUE(IsGrey(p.At(36, 222), 40));  // just below the top, inside the round corner
  EXPECT_TRUE(IsGrey(p.At(36, 257), 40));
  EXPECT_TRUE(IsGrey(p.At(42, 240), 40));
  EXPECT_TRUE(IsGrey(p.At(30, 220), kBg));  // the corner itself is cut off
  EXPECT_TRUE(IsGrey(p.At(30, 259), kBg));
  EXPECT_TRUE(IsGrey(p.At(44, 240), 255));  // the track again
}

TEST(RenderPNG, StatisticsRoundThePercentageAndUseTheClampedValue) {
  constexpr int x0 = 195, y0 = 125, x1 = 600, y1 = 180;
  const Picture p0125 = Render(Card(0.125));
  const Picture p013 = Render(Card(0.13));
  const Picture p012 = Render(Card(0.12));
  EXPECT_TRUE(SameRegion(p0125, p013, x0, y0, x1, y1)) << "12.5 % reads 13 %";
  EXPECT_FALSE(SameRegion(p0125, p012, x0, y0, x1, y1));
  EXPECT_TRUE(SameRegion(Render(Card(-0.3)), Render(Card(0)), x0, y0, x1, y1));
  EXPECT_TRUE(SameRegion(Render(Card(1.7)), Render(Card(1)), x0, y0, x1, y1));
  EXPECT_FALSE(SameRegion(Render(Card(1.7)), Render(Card(0.99)), x0, y0, x1, y1));
}

TEST(StatsText, Format) {
  EXPECT_EQ(statsText(3, 42, 0.42), "Level - 3 | XP - 42 | 42%");
  EXPECT_EQ(statsText(0, 0, 0), "Level - 0 | XP - 0 | 0%");
  EXPECT_EQ(statsText(-3, -7, 0.125), "Level - -3 | XP - -7 | 13%");
  EXPECT_EQ(statsText(12, 99, 0.995), "Level - 12 | XP - 99 | 100%");  // rounds half up
  EXPECT_EQ(statsText(1, 1, 0.004), "Level - 1 | XP - 1 | 0%");
  EXPECT_EQ(statsText(INT64_MIN, INT64_MAX, 1),
            "Level - -9223372036854775808 | XP - "
            "9223372036854775807 | 100%");
}

TEST(Clamp01, LimitsToTheUnitRange) {
  const std::pair<double, double> cases[] = {{-0.3, 0}, {-0.0, 0}, {0, 0},     {0.5, 0.5},
                                             {1, 1},    {1.7, 1},  {1e300, 1}, {-1e300, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp01(in), out) << in;
}

TEST(LoadFontFaces, LineHeightsFromTheFontMetrics) {
  auto faces = loadFontFaces();
  ASSERT_TRUE(faces.ok()) << faces.error().message();
  EXPECT_EQ(faces->LineHeight(FontFaces::Face::kTitle), 47);
  EXPECT_EQ(faces->LineHeight(FontFaces::Face::kSmall), 35);
  // Whole-pixel advances: "H" is 1540 font units, 30.08 px at 40 px per em and 22.56 at 30.
  EXPECT_EQ(faces->TextWidth(FontFaces::Face::kTitle, "H"), 30);
  EXPECT_EQ(faces->TextWidth(FontFaces::Face::kSmall, "H"), 23);
  EXPECT_EQ(faces->TextWidth(FontFaces::Face::kTitle, "HH"), 60);
  EXPECT_EQ(faces->TextWidth(FontFaces::Face::kTitle, ""), 0);
}

TEST(LoadFontFaces, DataThatIsNoFontIsAnError) {
  const unsigned char junk[] = "definitely not a TrueType font";
  auto faces = loadFontFacesFrom(junk, sizeof junk);
  ASSERT_FALSE(faces.ok());
  EXPECT_NE(faces.error().message().find("parse font"), std::string::npos);
}

TEST(RenderPNG, NameStartsAtX200OnBaseline83Point5) {
  const Picture p = Render(Card(0.42, "HHHH"));
  // H stands on the baseline: its foot at y 83.5 leaves row 83 half inked and row 84 empty.
  EXPECT_GT(RowInk(p, 82, 195, 330), 0.95);
  EXPECT_NEAR(RowInk(p, 83, 195, 330), 0.5, 0.2);
  EXPECT_LT(RowInk(p, 84, 195, 330), 0.05);
  // Nothing left of x 200, and the first stem just after it (H's side bearing is about 4 px).
  int first = -1;
  for (int x = 150; x < 260 && first < 0; ++x) {
    if (WhiteInk(p, x, 70) > 0.5) first = x;
  }
  EXPECT_GE(first, 200);
  EXPECT_LE(first, 206);
  // Four H of 30 px each: the last stem ends before x 320.
  EXPECT_GT(RowInk(p, 70, 300, 320), 0.9);
  EXPECT_LT(RowInk(p, 70, 320, 590), 0.05);
}

TEST(RenderPNG, StatisticsStartAtX200OnBaseline162Point5) {
  const Picture p = Render(Card(0.42));
  // "L" is the first glyph; its foot lies on the baseline at 162.5.
  EXPECT_GT(RowInk(p, 161, 195, 214), 0.95);
  EXPECT_NEAR(RowInk(p, 162, 195, 214), 0.5, 0.2);
  EXPECT_LT(RowInk(p, 163, 195, 214), 0.05);
  for (int y = 130; y < 180; ++y) EXPECT_LT(RowInk(p, y, 150, 200), 0.05) << "y " << y;
}

TEST(RenderPNG, ProductTagEndsAtX890OnBaseline290) {
  const Picture p = Render(Card());
  // The tag is yellow; both backgrounds under it are neutral grey.
  auto ink = [&](int x, int y) { return std::abs(p.At(x, y).r - p.At(x, y).b) > 20; };
  int right = -1, left = 900, bottom = -1, top = 300;
  for (int y = 240; y < 300; ++y) {
    for (int x = 500; x < 900; ++x) {
      if (!ink(x, y)) continue;
      right = std::max(right, x), left = std::min(left, x);
      bottom = std::max(bottom, y), top = std::min(top, y);
    }
  }
  EXPECT_LE(right, 889);
  EXPECT_GE(right, 884);
  EXPECT_LE(bottom, 290);  // only round letters may overshoot the baseline by a little
  EXPECT_GE(top, 260);
  EXPECT_GT(left, 590);
  int solid_on_289 = 0;
  for (int x = 500; x < 900; ++x) solid_on_289 += p.At(x, 289).r - p.At(x, 289).b > 200;
  EXPECT_GT(solid_on_289, 10);  // stems standing on the baseline
}

TEST(RenderPNG, MissingGlyphsAreLeftOutAndTheRestClosesUp) {
  const std::string unicorn = "\U0001F984";  // not in the embedded font
  auto faces = loadFontFaces();
  ASSERT_TRUE(faces.ok());
  ASSERT_EQ(faces->TextWidth(FontFaces::Face::kTitle, unicorn), 0);

  const Picture with = Render(Card(0.42, "A" + unicorn + "B" + unicorn));
  const Picture without = Render(Card(0.42, "AB"));
  EXPECT_TRUE(SameRegion(with, without, 0, 0, 900, 300));
  const Picture only = Render(Card(0.42, unicorn));
  const Picture empty = Render(Card(0.42, ""));
  EXPECT_TRUE(SameRegion(only, empty, 0, 0, 900, 300));
}

TEST(RenderPNG, EmptyNameDrawsNothingThere) {
  const Picture p = Render(Card(0.42, ""));
  for (int y = 0; y < 98; ++y) {
    for (int x = 0; x < 590; ++x) ASSERT_TRUE(IsGrey(p.At(x, y), kBg)) << x << "," << y;
  }
}

TEST(RenderPNG, LongNameRunsOnUnshortened) {
  const Picture p = Render(Card(0.42, std::string(80, 'W')));
  EXPECT_GT(RowInk(p, 70, 560, 600), 0.5);  // still drawn at the band's edge
  // White on the white band: invisible but harmless, and the card is intact.
  EXPECT_TRUE(IsGrey(p.At(899, 70), 255));
  EXPECT_TRUE(IsGrey(p.At(250, 240), 40));
}

TEST(RenderPNG, InvalidUtf8StillDraws) {
  const Picture p = Render(Card(0.42, std::string("A\xff\xfe", 3) + "B"));
  EXPECT_GT(RowInk(p, 70, 200, 260), 0.5);
}

// A 256x256 avatar: left half opaque red, right half fully transparent.
class AvatarTest : public ::testing::Test {
 protected:
  AvatarTest() {
    server_.Route("/half.png", testsupport::Answer(testsupport::MakePng(256, 256, [](int x, int) {
                    return x < 128 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 0, 0};
                  })));
    server_.Route("/blue.jpg",
                  testsupport::Answer(testsupport::MakeJpeg(128, 128,
                                                            [](int, int) {
                                                              return Rgba{0, 0, 255, 255};
                                                            }),
                                      "image/jpeg"));
    server_.Route("/broken.png", testsupport::Answer("\x89PNG\r\n\x1a\n but then nothing"));
  }

  Data WithAvatar(const std::string& path) {
    Data d = Card();
    d.Avatar = server_.URL(path);
    return d;
  }

  testsupport::HttpFixture server_;
};

TEST_F(AvatarTest, ShowsInsideTheCircleOnlyWithTransparencyShowingTheBackground) {
  const Picture p = Render(WithAvatar("/half.png"));
  ASSERT_EQ(server_.Count("/half.png"), 1u);
  int red = 0;
  for (int y = 20; y < 190; ++y) {
    for (int x = 20; x < 190; ++x) {
      const double d = std::hypot(x + 0.5 - 105, y + 0.5 - 105);
      const Rgba c = p.At(x, y);
      if (d > 75.8) {
        ASSERT_TRUE(IsGrey(c, kBg)) << "outside the circle at " << x << "," << y;
      } else if (d < 74 && x < 102) {
        ASSERT_GT(c.r, 245) << x << "," << y;
        ASSERT_LT(c.g, 10) << x << "," << y;
        ++red;
      } else if (d < 74 && x > 108) {
        ASSERT_TRUE(IsGrey(c, kBg)) << "transparent part at " << x << "," << y;
      }
    }
  }
  EXPECT_GT(red, 8000);  // about half of the circle
  // The rest of the card is as without an avatar.
  const Picture plain = Render(Card());
  EXPECT_TRUE(SameRegion(p, plain, 190, 0, 900, 300));
  EXPECT_TRUE(SameRegion(p, plain, 0, 190, 900, 300));
}

TEST_F(AvatarTest, JpegAvatarIsScaledUpIntoTheCircle) {
  const Picture p = Render(WithAvatar("/blue.jpg"));
  const Rgba c = p.At(105, 105);
  EXPECT_LT(c.r, 10);
  EXPECT_GT(c.b, 245);
  EXPECT_TRUE(IsGrey(p.At(32, 32), kBg));
}

TEST_F(AvatarTest, FailedAvatarLeavesTheCircleDarkAndTheCardIsStillMade) {
  const Picture plain = Render(Card());
  for (const char* path : {"/missing.png", "/broken.png"}) {
    const Picture p = Render(WithAvatar(path));
    EXPECT_TRUE(SameRegion(p, plain, 0, 0, 900, 300)) << path;
  }
  Data bad = Card();
  bad.Avatar = "not a url";
  EXPECT_TRUE(SameRegion(Render(bad), plain, 0, 0, 900, 300));
}

TEST_F(AvatarTest, CardsDrawnAtOnceShareNothing) {
  const std::string want = RenderBytes(WithAvatar("/half.png"));
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto png = RenderPNG(common::Context::Background(), WithAvatar("/half.png"));
      if (png.ok()) got[i] = *png;
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_TRUE(g == want);
}

// Cards are drawn on a few threads of their own, but avatars are downloaded on the caller's:
// downloads that hang must not keep any other card from being drawn.
TEST_F(AvatarTest, HangingDownloadsHoldUpNoOtherCard) {
  testsupport::HttpResponse stalled = testsupport::Answer(testsupport::MakePng(8, 8, [](int, int) {
    return Rgba{255, 0, 0, 255};
  }));
  stalled.head_delay = std::chrono::milliseconds(30000);
  server_.Route("/stalled.png", stalled);
  const common::Context ctx = common::Context::Background().WithCancel();
  std::atomic<int> finished{0};
  std::vector<std::thread> hanging;
  for (int i = 0; i < 4; ++i) {
    hanging.emplace_back([&] {
      Data d = WithAvatar("/stalled.png");
      auto png = RenderPNG(ctx, d);
      EXPECT_TRUE(png.ok());  // drawn without the avatar once the context ends
      ++finished;
    });
  }
  // Every hanging download has asked before the plain card is drawn.
  for (int i = 0; i < 500 && server_.Count("/stalled.png") < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_.Count("/stalled.png"), 4u);
  const Picture plain = Render(Card());
  EXPECT_EQ(plain.width, 900);
  EXPECT_EQ(finished.load(), 0) << "the plain card waited for the hanging downloads";
  ctx.Cancel();
  for (auto& t : hanging) t.join();
  EXPECT_EQ(finished.load(), 4);
}

// Set KOVRA_SAMPLE_CARD to a path to keep the card for a look.
TEST(RenderPNG, SavesASampleCardForPeople) {
  testsupport::HttpFixture server;
  server.Route("/a.png", testsupport::Answer(testsupport::MakePng(256, 256, [](int x, int y) {
                 const bool disc = std::hypot(x - 128, y - 128) < 100;
                 return disc ? Rgba{static_cast<uint8_t>(x), 120, static_cast<uint8_t>(y), 255}
                             : Rgba{0, 0, 0, 0};
               })));
  Data d{"Someone Special", 12, 42, 0.42, server.URL("/a.png")};
  const std::string bytes = RenderBytes(d);
  if (const char* path = std::getenv("KOVRA_SAMPLE_CARD"); path != nullptr && *path != '\0') {
    if (FILE* f = std::fopen(path, "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
  EXPECT_TRUE(testsupport::DecodePng(bytes).has_value());
}

}  // namespace
}  // namespace rankcard
