// The Catmull-Rom resampler, checked through properties that a wrong kernel, mapping, stretch,
// edge treatment or normalisation breaks.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "rankcard/internal.hpp"

namespace rankcard {
namespace {

struct Px {
  uint8_t r, g, b, a;
};

Image Make(int w, int h, const std::function<Px(int, int)>& f, int min_x = 0, int min_y = 0) {
  Image img;
  img.min_x = min_x, img.min_y = min_y, img.width = w, img.height = h;
  img.pix.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Px p = f(x, y);
      uint8_t* q = img.At(min_x + x, min_y + y);
      q[0] = p.r, q[1] = p.g, q[2] = p.b, q[3] = p.a;
    }
  }
  return img;
}

Px Get(const Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

struct SizeCase {
  int sw, sh, dw, dh;
};

class ResizeSizes : public ::testing::TestWithParam<SizeCase> {};

// Any source becomes exactly w x h from (0, 0), and a flat colour stays exactly flat, edges
// included: the weights of every destination pixel sum to one even where taps are left out.
TEST_P(ResizeSizes, ExactSizeAndFlatStaysFlat) {
  const SizeCase c = GetParam();
  const Image src = Make(c.sw, c.sh, [](int, int) { return Px{60, 40, 20, 100}; });
  const Image dst = resizeImage(src, c.dw, c.dh);
  EXPECT_EQ(dst.width, c.dw);
  EXPECT_EQ(dst.height, c.dh);
  EXPECT_EQ(dst.min_x, 0);
  EXPECT_EQ(dst.min_y, 0);
  ASSERT_EQ(dst.pix.size(), static_cast<size_t>(c.dw) * c.dh * 4);
  for (int y = 0; y < c.dh; ++y) {
    for (int x = 0; x < c.dw; ++x) {
      const Px p = Get(dst, x, y);
      ASSERT_EQ(p.r, 60) << x << "," << y;
      ASSERT_EQ(p.g, 40) << x << "," << y;
      ASSERT_EQ(p.b, 20) << x << "," << y;
      ASSERT_EQ(p.a, 100) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResizeSizes,
                         ::testing::Values(SizeCase{256, 256, 150, 150},  // the usual avatar
                                           SizeCase{128, 128, 150, 150},  // enlarged
                                           SizeCase{300, 200, 150, 150},  // stretched
                                           SizeCase{1, 1, 150, 150}, SizeCase{4096, 3, 150, 150},
                                           SizeCase{7, 5, 3, 11}));

TEST(ResizeImage, SameSizeIsAnExactCopy) {
  // With s = 1 every centre falls on a source pixel, where the kernel is 1 and 0 at the others.
  const Image src = Make(9, 7, [](int x, int y) {
    return Px{static_cast<uint8_t>(x * 25), static_cast<uint8_t>(y * 30), 7, 255};
  });
  const Image dst = resizeImage(src, 9, 7);
  EXPECT_EQ(dst.pix, src.pix);
}

TEST(ResizeImage, MappingIsCentredSoAStepStaysSymmetric) {
  // A black-to-white step enlarged 4 -> 10: pixel x mirrors pixel 9 - x only if the centres
  // map through (x + 0.5) * s - 0.5.
  const Image src = Make(4, 1, [](int x, int) {
    const uint8_t v = x < 2 ? 0 : 255;
    return Px{v, v, v, 255};
  });
  const Image dst = resizeImage(src, 10, 1);
  for (int x = 0; x < 10; ++x) {
    EXPECT_NEAR(Get(dst, x, 0).r, 255 - Get(dst, 9 - x, 0).r, 1) << "x " << x;
  }
  EXPECT_EQ(Get(dst, 0, 0).r, 0);
  EXPECT_EQ(Get(dst, 9, 0).r, 255);
  // The cubic's negative lobes overshoot next to the step; the result is clamped, not wrapped.
  EXPECT_LT(Get(dst, 3, 0).r, 128);
}

TEST(ResizeImage, ShrinkingWidensTheKernelOverEverySourcePixel) {
  // Shrinking 3:1 puts each centre on the middle pixel of a group of three. Sampled there with
  // the narrow kernel the result would be that pixel (0); stretched by 3 the kernel takes in
  // the bright pixels at offsets -1, +2, -4 and +5:
  // 255 * (k(1/3) + k(2/3) + k(4/3) + k(5/3)) / 3 = 255 * (0.7778 + 0.3333 - 0.0741 - 0.0370) / 3.
  const Image src = Make(60, 1, [](int x, int) {
    const uint8_t v = x % 3 == 0 ? 255 : 0;
    return Px{v, v, v, 255};
  });
  const Image dst = resizeImage(src, 20, 1);
  for (int x = 2; x < 18; ++x) EXPECT_NEAR(Get(dst, x, 0).r, 85, 1) << "x " << x;
}

TEST(ResizeImage, EnlargingInterpolatesBetweenNeighbours) {
  // 2 -> 4: centres at -0.25, 0.25, 0.75, 1.25. At 0.25 the taps are k(0.25) = 0.8672 on pixel 0
  // and k(0.75) = 0.2266 on pixel 1 (the others fall outside), normalised: 0.7928 and 0.2072.
  const Image src = Make(2, 1, [](int x, int) {
    const uint8_t v = x == 0 ? 0 : 200;
    return Px{v, v, v, 255};
  });
  const Image dst = resizeImage(src, 4, 1);
  EXPECT_NEAR(Get(dst, 1, 0).r, 200 * 0.2072, 1);
  EXPECT_NEAR(Get(dst, 2, 0).r, 200 * 0.7928, 1);
}

TEST(ResizeImage, TransparencyIsPreserved) {
  // Left half opaque red, right half fully transparent, premultiplied.
  const Image src = Make(256, 256, [](int x, int) {
    return x < 128 ? Px{255, 0, 0, 255} : Px{0, 0, 0, 0};
  });
  const Image dst = resizeImage(src, 150, 150);
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 150; ++x) {
      const Px p = Get(dst, x, y);
      ASSERT_LE(p.r, p.a) << "not premultiplied at " << x << "," << y;
      ASSERT_EQ(p.g, 0);
      if (x < 70) {
        ASSERT_EQ(p.a, 255) << x;
        ASSERT_EQ(p.r, 255) << x;
      }
      if (x > 79) {
        ASSERT_EQ(p.a, 0) << x;
        ASSERT_EQ(p.r, 0) << x;
      }
    }
  }
}

TEST(ResizeImage, ScalesFromTheSourcesOwnBounds) {
  // The same pixels with bounds from (10, 10) and from (0, 0) give the same picture, at (0, 0).
  auto pattern = [](int x, int y) {
    return Px{static_cast<uint8_t>(x * 20), static_cast<uint8_t>(y * 20),
              static_cast<uint8_t>((x + y) % 2 ? 255 : 0), 255};
  };
  const Image offset = Make(10, 10, pattern, 10, 10);
  const Image origin = Make(10, 10, pattern);
  const Image a = resizeImage(offset, 15, 15);
  const Image b = resizeImage(origin, 15, 15);
  EXPECT_EQ(a.min_x, 0);
  EXPECT_EQ(a.min_y, 0);
  EXPECT_EQ(a.pix, b.pix);
  // Its corners keep the source's corner colours' character: dark red-green at the top left.
  EXPECT_LT(Get(a, 0, 0).r, 40);
  EXPECT_GT(Get(a, 14, 14).r, 150);
}

TEST(ResizeImage, StretchingKeepsHorizontalStripesApart) {
  // 300x200 -> 150x150: top half red and bottom half blue stay so, with a soft seam.
  const Image src = Make(300, 200, [](int, int y) {
    return y < 100 ? Px{255, 0, 0, 255} : Px{0, 0, 255, 255};
  });
  const Image dst = resizeImage(src, 150, 150);
  EXPECT_EQ(Get(dst, 75, 30).r, 255);
  EXPECT_EQ(Get(dst, 75, 30).b, 0);
  EXPECT_EQ(Get(dst, 75, 120).b, 255);
  EXPECT_EQ(Get(dst, 75, 120).r, 0);
}

TEST(ResizeImage, EmptySourceGivesATransparentPicture) {
  const Image dst = resizeImage(Image{}, 3, 2);
  EXPECT_EQ(dst.width, 3);
  EXPECT_EQ(dst.pix, std::vector<uint8_t>(24, 0));
}

}  // namespace
}  // namespace rankcard
