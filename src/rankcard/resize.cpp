// Catmull-Rom resampling of a premultiplied RGBA picture, as a separable cubic convolution.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "rankcard/internal.hpp"

namespace rankcard {
namespace {

double CatmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// The taps of every destination pixel along one axis, all weights in one array: pixel d reads
// source indices first[d] .. first[d] + count[d] - 1 with weights from weights[offset[d]].
struct Taps {
  std::vector<int> first, count;
  std::vector<size_t> offset;
  std::vector<float> weights;
};

// Destination pixel d's centre maps to source coordinate (d + 0.5) * s - 0.5, source pixel i
// being centred on i. When shrinking, the kernel widens by s so that every source pixel counts.
// Taps outside the source are dropped and the rest rescaled to sum to 1.
Taps MakeTaps(int src_n, int dst_n) {
  Taps taps;
  const auto n = static_cast<size_t>(dst_n);
  taps.first.resize(n);
  taps.count.resize(n);
  taps.offset.resize(n);
  const double s = static_cast<double>(src_n) / dst_n;
  const double stretch = std::max(s, 1.0);
  const double reach = 2 * stretch;
  std::vector<double> w;
  for (size_t d = 0; d < n; ++d) {
    const double centre = (static_cast<double>(d) + 0.5) * s - 0.5;
    int lo = std::max(0, static_cast<int>(std::floor(centre - reach)));
    int hi = std::min(src_n - 1, static_cast<int>(std::ceil(centre + reach)));
    w.clear();
    double sum = 0;
    for (int i = lo; i <= hi; ++i) {
      w.push_back(CatmullRom((i - centre) / stretch));
      sum += w.back();
    }
    // Zero weights at either end do no work.
    size_t b = 0, e = w.size();
    while (b < e && w[b] == 0) ++b;
    while (e > b && w[e - 1] == 0) --e;
    taps.offset[d] = taps.weights.size();
    if (b == e || sum == 0) {
      // Cannot happen with this kernel for a non-empty source; take the nearest pixel anyway.
      taps.first[d] = std::clamp(static_cast<int>(std::lround(centre)), 0, src_n - 1);
      taps.count[d] = 1;
      taps.weights.push_back(1.0f);
      continue;
    }
    taps.first[d] = lo + static_cast<int>(b);
    taps.count[d] = static_cast<int>(e - b);
    for (size_t k = b; k < e; ++k) taps.weights.push_back(static_cast<float>(w[k] / sum));
  }
  return taps;
}

uint8_t ToByte(float v, float max) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= max) return static_cast<uint8_t>(max);
  return static_cast<uint8_t>(v + 0.5f);
}

// One pixel's four premultiplied channels; GCC and Clang map this onto SIMD registers.
typedef float Pixel __attribute__((vector_size(16)));

constexpr std::array<float, 256> MakeByteToFloat() {
  std::array<float, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<float>(i);
  return t;
}
constexpr std::array<float, 256> kByteToFloat = MakeByteToFloat();

}  // namespace

Image resizeImage(const Image& src, int w, int h) {
  Image dst;
  dst.width = std::max(w, 0);
  dst.height = std::max(h, 0);
  dst.pix.assign(static_cast<size_t>(dst.width) * dst.height * 4, 0);
  if (dst.pix.empty() || src.width <= 0 || src.height <= 0) return dst;

  const Taps xt = MakeTaps(src.width, dst.width);
  const Taps yt = MakeTaps(src.height, dst.height);
  const auto sw = static_cast<size_t>(src.width);
  const auto dw = static_cast<size_t>(dst.width);

  // Horizontal pass over every source row. The intermediate stays in float so that the cubic's
  // overshoot survives until the vertical pass.
  std::vector<Pixel> row(sw);
  std::vector<Pixel> mid(static_cast<size_t>(src.height) * dw);
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* in = src.pix.data() + static_cast<size_t>(y) * sw * 4;
    for (size_t x = 0; x < sw; ++x, in += 4) {
      row[x] =
          Pixel{kByteToFloat[in[0]], kByteToFloat[in[1]], kByteToFloat[in[2]], kByteToFloat[in[3]]};
    }
    Pixel* out = mid.data() + static_cast<size_t>(y) * dw;
    for (size_t x = 0; x < dw; ++x) {
      const Pixel* p = row.data() + xt.first[x];
      const float* wgt = xt.weights.data() + xt.offset[x];
      Pixel acc = {0, 0, 0, 0};
      for (int k = 0; k < xt.count[x]; ++k) acc += wgt[k] * p[k];
      out[x] = acc;
    }
  }

  // Vertical pass, a row at a time. The result is clamped to a valid premultiplied pixel: alpha
  // in 0..255 and no colour channel above alpha.
  std::vector<Pixel> acc(dw);
  for (int y = 0; y < dst.height; ++y) {
    const auto yi = static_cast<size_t>(y);
    std::fill(acc.begin(), acc.end(), Pixel{0, 0, 0, 0});
    const Pixel* line = mid.data() + static_cast<size_t>(yt.first[yi]) * dw;
    const float* wgt = yt.weights.data() + yt.offset[yi];
    for (int k = 0; k < yt.count[yi]; ++k, line += dw) {
      for (size_t x = 0; x < dw; ++x) acc[x] += wgt[k] * line[x];
    }
    uint8_t* out = dst.pix.data() + static_cast<size_t>(y) * dw * 4;
    for (size_t x = 0; x < dw; ++x, out += 4) {
      const uint8_t a = ToByte(acc[x][3], 255.0f);
      out[0] = ToByte(acc[x][0], a);
      out[1] = ToByte(acc[x][1], a);
      out[2] = ToByte(acc[x][2], a);
      out[3] = a;
    }
  }
  return dst;
}

}  // namespace rankcard
