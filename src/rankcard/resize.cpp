// Catmull-Rom resampling of a premultiplied RGBA picture, as a separable cubic convolution.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rankcard/internal.hpp"

namespace rankcard {
namespace {

double CatmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// One pixel's four premultiplied channels; GCC and Clang map this onto SIMD registers.
typedef float Pixel __attribute__((vector_size(16)));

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

// The same taps with one count for every destination pixel: pixel d reads source indices
// first[d] .. first[d] + count - 1 with weights weights[d * count ..]. Shorter lists are padded
// with zero weights on source pixels that exist; since the sums start from zero and every term
// is finite, a zero term changes no sum, so the results are those of the unpadded taps, bit for
// bit. A fixed count lets several destination pixels be summed side by side. Each weight is
// stored four times over, ready to multiply a pixel.
struct UniformTaps {
  int count = 0;
  std::vector<int> first;
  std::vector<Pixel> weights;
};

UniformTaps MakeUniform(const Taps& t, int src_n) {
  UniformTaps u;
  const size_t n = t.first.size();
  for (size_t d = 0; d < n; ++d) u.count = std::max(u.count, t.count[d]);
  const auto k = static_cast<size_t>(u.count);
  u.first.resize(n);
  u.weights.assign(n * k, Pixel{0, 0, 0, 0});
  for (size_t d = 0; d < n; ++d) {
    // Every list lies inside the source and count <= src_n, so the window fits.
    const int start = std::min(t.first[d], src_n - u.count);
    u.first[d] = start;
    const auto skip = static_cast<size_t>(t.first[d] - start);
    for (size_t j = 0; j < static_cast<size_t>(t.count[d]); ++j) {
      const float w = t.weights[t.offset[d] + j];
      u.weights[d * k + skip + j] = Pixel{w, w, w, w};
    }
  }
  return u;
}

uint8_t ToByte(float v, float max) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= max) return static_cast<uint8_t>(max);
  return static_cast<uint8_t>(v + 0.5f);
}

typedef uint8_t PixelBytes __attribute__((vector_size(4)));

// `n` pixels of four bytes as four floats each, exactly.
void LoadRow(const uint8_t* in, size_t n, Pixel* out) {
  size_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= n; x += 4, in += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    out[x] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    out[x + 1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    out[x + 2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    out[x + 3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
  }
#endif
  for (; x < n; ++x, in += 4) {
    PixelBytes b;
    std::memcpy(&b, in, 4);
    out[x] = __builtin_convertvector(b, Pixel);
  }
}

// Clamps to a valid premultiplied pixel: alpha in 0..255 and no colour channel above alpha.
inline void StorePixel(uint8_t* out, const Pixel& v) {
  const uint8_t a = ToByte(v[3], 255.0f);
  out[0] = ToByte(v[0], a);
  out[1] = ToByte(v[1], a);
  out[2] = ToByte(v[2], a);
  out[3] = a;
}

// One row of the horizontal pass: `row` (the source row as floats) filtered into the `dw` pixels
// of `out`. Four destination pixels are summed at once, each in its own order of taps: the
// additions of one sum depend on each other, those of different sums do not.
void FilterRow(const Pixel* row, const UniformTaps& xt, size_t dw, Pixel* out) {
  const auto kx = static_cast<size_t>(xt.count);
  size_t x = 0;
  for (; x + 4 <= dw; x += 4) {
    const Pixel* p0 = row + xt.first[x];
    const Pixel* p1 = row + xt.first[x + 1];
    const Pixel* p2 = row + xt.first[x + 2];
    const Pixel* p3 = row + xt.first[x + 3];
    const Pixel* w0 = xt.weights.data() + x * kx;
    const Pixel* w1 = w0 + kx;
    const Pixel* w2 = w1 + kx;
    const Pixel* w3 = w2 + kx;
    Pixel a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (size_t k = 0; k < kx; ++k) {
      a0 += w0[k] * p0[k];
      a1 += w1[k] * p1[k];
      a2 += w2[k] * p2[k];
      a3 += w3[k] * p3[k];
    }
    out[x] = a0, out[x + 1] = a1, out[x + 2] = a2, out[x + 3] = a3;
  }
  for (; x < dw; ++x) {
    const Pixel* p = row + xt.first[x];
    const Pixel* wgt = xt.weights.data() + x * kx;
    Pixel acc = {0, 0, 0, 0};
    for (size_t k = 0; k < kx; ++k) acc += wgt[k] * p[k];
    out[x] = acc;
  }
}

// One row of the vertical pass: `count` rows of the intermediate from `line` on (`dw` pixels
// apart), weighted by `wgt`, stored as bytes into `out`; again four pixels at once and each
// summed over its taps in order.
void FilterColumns(const Pixel* line, const float* wgt, int count, size_t dw, uint8_t* out) {
  size_t x = 0;
  for (; x + 4 <= dw; x += 4) {
    Pixel a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    const Pixel* l = line + x;
    for (int k = 0; k < count; ++k, l += dw) {
      a0 += wgt[k] * l[0];
      a1 += wgt[k] * l[1];
      a2 += wgt[k] * l[2];
      a3 += wgt[k] * l[3];
    }
    StorePixel(out + x * 4, a0);
    StorePixel(out + x * 4 + 4, a1);
    StorePixel(out + x * 4 + 8, a2);
    StorePixel(out + x * 4 + 12, a3);
  }
  for (; x < dw; ++x) {
    Pixel acc = {0, 0, 0, 0};
    const Pixel* l = line + x;
    for (int k = 0; k < count; ++k, l += dw) acc += wgt[k] * l[0];
    StorePixel(out + x * 4, acc);
  }
}

}  // namespace

Image resizeImage(const Image& src, int w, int h) {
  Image dst;
  dst.width = std::max(w, 0);
  dst.height = std::max(h, 0);
  dst.pix.assign(static_cast<size_t>(dst.width) * dst.height * 4, 0);
  if (dst.pix.empty() || src.width <= 0 || src.height <= 0) return dst;

  const UniformTaps xt = MakeUniform(MakeTaps(src.width, dst.width), src.width);
  const Taps yt = MakeTaps(src.height, dst.height);
  const auto sw = static_cast<size_t>(src.width);
  const auto dw = static_cast<size_t>(dst.width);

  // Horizontal pass over every source row. The intermediate stays in float so that the cubic's
  // overshoot survives until the vertical pass.
  std::vector<Pixel> row(sw);
  std::vector<Pixel> mid(static_cast<size_t>(src.height) * dw);
  for (int y = 0; y < src.height; ++y) {
    LoadRow(src.pix.data() + static_cast<size_t>(y) * sw * 4, sw, row.data());
    FilterRow(row.data(), xt, dw, mid.data() + static_cast<size_t>(y) * dw);
  }

  // Vertical pass, a row at a time.
  for (int y = 0; y < dst.height; ++y) {
    const auto yi = static_cast<size_t>(y);
    FilterColumns(mid.data() + static_cast<size_t>(yt.first[yi]) * dw,
                  yt.weights.data() + yt.offset[yi], yt.count[yi], dw,
                  dst.pix.data() + static_cast<size_t>(y) * dw * 4);
  }
  return dst;
}

}  // namespace rankcard
