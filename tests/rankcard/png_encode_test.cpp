// The card's PNG encoder, checked by decoding its output with libpng (through cairo).

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rankcard/internal.hpp"
#include "support/picture.hpp"

namespace rankcard {
namespace {

// stride is in bytes while words holds 32-bit pixels, so row y starts at word y * stride / 4.
struct Canvas {
  int width, height, stride;
  std::vector<uint32_t> words;  // 0x??RRGGBB; the top byte is ignored
};

enum class Fill { kNoise, kFlatWithNoise, kStripes };

Canvas MakeCanvas(int w, int h, Fill fill, int pad_words = 3) {
  Canvas c{w, h, (w + pad_words) * 4, {}};
  // The padding words at the end of each row keep this value, so an encoder that took rows to be
  // width * 4 bytes apart would produce wrong pixels. With w = 7 and 3 words of padding, stride is
  // 40, not 28.
  c.words.assign(static_cast<size_t>(w + pad_words) * h, 0xDEADBEEF);
  std::mt19937 rng(static_cast<unsigned>(w * 7919 + h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t v = 0;
      switch (fill) {
        case Fill::kNoise:
          v = rng();
          break;
        case Fill::kFlatWithNoise:
          // At width 900, columns 301 to 449 are noise on every fifth row; the rest is dark up to
          // column 599 and white from 600.
          v = (x > w / 3 && x < w / 2 && y % 5 == 0) ? rng()
                                                     : (x < w * 2 / 3 ? 0x141414 : 0xFFFFFF);
          break;
        case Fill::kStripes:
          v = (y / 3) % 2 ? 0x102030 : 0x405060;
          break;
      }
      // A non-zero top byte shows up an encoder that lets it leak into the colours.
      c.words[static_cast<size_t>(y) * (w + pad_words) + x] = 0xAB000000u | (v & 0xFFFFFF);
    }
  }
  return c;
}

struct EncodeCase {
  int w, h;
  Fill fill;
};

class EncodePNG : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodePNG, DecodesToTheSamePixels) {
  const EncodeCase ec = GetParam();
  const Canvas c = MakeCanvas(ec.w, ec.h, ec.fill);
  auto png = encodePNG(reinterpret_cast<const unsigned char*>(c.words.data()), c.width, c.height,
                       c.stride);
  ASSERT_TRUE(png.ok()) << png.error().message();
  auto header = testsupport::ReadPngHeader(*png);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->colour_type, 2);
  EXPECT_EQ(header->bit_depth, 8);
  std::string error;
  auto pic = testsupport::DecodePng(*png, &error);
  ASSERT_TRUE(pic.has_value()) << error;
  ASSERT_EQ(pic->width, ec.w);
  ASSERT_EQ(pic->height, ec.h);
  for (int y = 0; y < ec.h; ++y) {
    for (int x = 0; x < ec.w; ++x) {
      const uint32_t v = c.words[static_cast<size_t>(y) * (c.stride / 4) + x];
      const testsupport::Rgba want{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                   static_cast<uint8_t>(v), 255};
      ASSERT_TRUE(pic->At(x, y) == want) << "pixel " << x << "," << y;
    }
  }
}

// A 900-pixel row takes 2701 bytes with its filter byte, so the row above is within reach of a
// match; at 12000 pixels it takes 36001.
INSTANTIATE_TEST_SUITE_P(
    Canvases, EncodePNG,
    ::testing::Values(EncodeCase{1, 1, Fill::kNoise}, EncodeCase{7, 5, Fill::kNoise},
                      EncodeCase{900, 300, Fill::kFlatWithNoise},
                      EncodeCase{900, 300, Fill::kStripes}, EncodeCase{333, 97, Fill::kNoise},
                      // rows longer than the 32 KiB window: no match with the row above
                      EncodeCase{12000, 4, Fill::kFlatWithNoise}));

TEST(EncodePNGArgs, RefusesABadCanvas) {
  const uint32_t word = 0;
  EXPECT_FALSE(encodePNG(reinterpret_cast<const unsigned char*>(&word), 0, 1, 4).ok());
  // Two pixels need 8 bytes per row, so a stride of 4 is too short; the call before it has a width
  // of zero.
  EXPECT_FALSE(encodePNG(reinterpret_cast<const unsigned char*>(&word), 2, 1, 4).ok());
}

}  // namespace
}  // namespace rankcard
