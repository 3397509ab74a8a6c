// The resampler against a plain reference: every destination pixel computed on its own from the
// kernel, one tap after another in single precision, with the same mapping, stretch, edge
// renormalisation and clamping. The optimised resampler must give the same bytes exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rankcard/internal.hpp"

namespace rankcard {
namespace {

double Kernel(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// Source index and weight of every tap of destination pixel d, in source order.
std::vector<std::pair<int, float>> Weights(int src_n, int dst_n, int d) {
  const double s = static_cast<double>(src_n) / dst_n;
  const double stretch = s > 1 ? s : 1;
  const double centre = (d + 0.5) * s - 0.5;
  std::vector<std::pair<int, double>> raw;
  double sum = 0;
  for (int i = 0; i < src_n; ++i) {
    const double k = Kernel((i - centre) / stretch);
    if (k != 0) raw.emplace_back(i, k);
    sum += k;
  }
  std::vector<std::pair<int, float>> out;
  for (const auto& [i, k] : raw) out.emplace_back(i, static_cast<float>(k / sum));
  return out;
}

uint8_t Clamp(float v, float max) {
  if (!(v > 0)) return 0;
  if (v >= max) return static_cast<uint8_t>(max);
  return static_cast<uint8_t>(v + 0.5f);
}

Image Reference(const Image& src, int w, int h) {
  Image dst;
  dst.width = w;
  dst.height = h;
  dst.pix.assign(static_cast<size_t>(w) * h * 4, 0);
  // Horizontal: mid[y][x] for every source row.
  std::vector<float> mid(static_cast<size_t>(src.height) * w * 4, 0);
  for (int x = 0; x < w; ++x) {
    const auto taps = Weights(src.width, w, x);
    for (int y = 0; y < src.height; ++y) {
      float* m = &mid[(static_cast<size_t>(y) * w + x) * 4];
      for (const auto& [i, wt] : taps) {
        const uint8_t* p = src.At(src.min_x + i, src.min_y + y);
        for (int c = 0; c < 4; ++c) m[c] += wt * static_cast<float>(p[c]);
      }
    }
  }
  // Vertical.
  for (int y = 0; y < h; ++y) {
    const auto taps = Weights(src.height, h, y);
    for (int x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (const auto& [i, wt] : taps) {
        const float* m = &mid[(static_cast<size_t>(i) * w + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += wt * m[c];
      }
      uint8_t* out = dst.At(x, y);
      out[3] = Clamp(acc[3], 255.0f);
      for (int c = 0; c < 3; ++c) out[c] = Clamp(acc[c], out[3]);
    }
  }
  return dst;
}

// Premultiplied noise with sharp edges, so that the negative lobes overshoot and clamping shows.
Image Noise(int w, int h, uint32_t seed) {
  Image img;
  img.min_x = 3;
  img.min_y = -2;
  img.width = w;
  img.height = h;
  img.pix.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    seed = seed * 1664525u + 1013904223u;
    const uint8_t a = (seed >> 28) < 3 ? 0 : ((seed >> 28) < 8 ? 255 : static_cast<uint8_t>(seed));
    for (int c = 0; c < 3; ++c) {
      seed = seed * 1664525u + 1013904223u;
      img.pix[i + c] = static_cast<uint8_t>((seed >> 24) * a / 255);
    }
    img.pix[i + 3] = a;
  }
  return img;
}

struct Case {
  int sw, sh, dw, dh;
};

class ResizeReference : public ::testing::TestWithParam<Case> {};

TEST_P(ResizeReference, SameBytesAsThePlainComputation) {
  const Case c = GetParam();
  const Image src = Noise(c.sw, c.sh, static_cast<uint32_t>(c.sw * 7 + c.sh * 13 + c.dw));
  const Image got = resizeImage(src, c.dw, c.dh);
  const Image want = Reference(src, c.dw, c.dh);
  ASSERT_EQ(got.width, c.dw);
  ASSERT_EQ(got.height, c.dh);
  ASSERT_EQ(got.pix.size(), want.pix.size());
  for (size_t i = 0; i < got.pix.size(); ++i) {
    ASSERT_EQ(got.pix[i], want.pix[i])
        << "pixel " << (i / 4) % c.dw << "," << (i / 4) / c.dw << " channel " << i % 4;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResizeReference,
                         ::testing::Values(Case{256, 256, 150, 150},  // the usual avatar
                                           Case{128, 128, 150, 150},  // enlarged
                                           Case{300, 200, 150, 150},  // stretched both ways
                                           Case{150, 150, 150, 150},  // same size
                                           Case{1, 1, 150, 150}, Case{2, 1, 7, 3},
                                           Case{4096, 3, 150, 150}, Case{7, 5, 3, 11},
                                           Case{33, 17, 150, 150}, Case{3, 3, 1, 1},
                                           Case{151, 149, 150, 150}));

}  // namespace
}  // namespace rankcard
