// PNG encoding of the opaque card canvas.
//
// The general-purpose deflaters at hand spend 1.2 to 1.9 ms on a 900x300 card, most of the time
// budget for a whole card, because they look at every byte with general match finders. A card
// is mostly long runs of one colour and rows that repeat the row above, so this encoder writes
// the zlib stream itself: one deflate block with the fixed Huffman codes, and a greedy match
// search that only tries the two distances that pay on such pictures, the pixel to the left and
// the pixel above. Any PNG decoder reads the result; it is larger than a tuned deflate output
// (tens of kilobytes for a card) but takes a fraction of the time.

#include <libdeflate.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rankcard/internal.hpp"

namespace rankcard {
namespace {

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr size_t kMaxDistance = 32768;

// Reverses the low `bits` bits of `code`: Huffman codes are sent most significant bit first into
// a stream that is otherwise filled from the least significant bit.
uint32_t Reverse(uint32_t code, int bits) {
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((code >> i) & 1u) << (bits - 1 - i);
  return r;
}

struct Code {
  uint32_t bits;  // already reversed, extra bits included above the code
  int length;     // total bits
};

struct Tables {
  std::array<Code, 256> literal;
  std::array<Code, kMaxMatch + 1> length;  // index: match length 3..258

  Tables() {
    // Fixed literal/length code (RFC 1951, 3.2.6).
    auto fixed = [](int sym) -> Code {
      if (sym < 144) return {Reverse(0x30 + sym, 8), 8};
      if (sym < 256) return {Reverse(0x190 + sym - 144, 9), 9};
      if (sym < 280) return {Reverse(sym - 256, 7), 7};
      return {Reverse(0xC0 + sym - 280, 8), 8};
    };
    for (int i = 0; i < 256; ++i) literal[i] = fixed(i);
    static constexpr int kBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr int kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (int len = kMinMatch; len <= kMaxMatch; ++len) {
      int s = 28;
      while (kBase[s] > len) --s;
      const Code c = fixed(257 + s);
      length[len] = {c.bits | (static_cast<uint32_t>(len - kBase[s]) << c.length),
                     c.length + kExtra[s]};
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

// Distance code, 5 fixed bits plus extra bits, for 1 <= d <= 32768.
Code DistanceCode(uint32_t d) {
  uint32_t sym;
  uint32_t extra_bits;
  uint32_t base;
  if (d <= 4) {
    sym = d - 1, extra_bits = 0, base = d;
  } else {
    const int hb = 31 - __builtin_clz(d - 1);  // d - 1 lies in [2^hb, 2^(hb+1))
    extra_bits = static_cast<uint32_t>(hb - 1);
    const uint32_t second = ((d - 1) >> extra_bits) & 1u;
    sym = 2 * static_cast<uint32_t>(hb) + second;
    base = (1u << hb) + (second << extra_bits) + 1;
  }
  return {Reverse(sym, 5) | ((d - base) << 5), 5 + static_cast<int>(extra_bits)};
}

class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}

  void Put(uint32_t bits, int count) {
    acc_ |= static_cast<uint64_t>(bits) << fill_;
    fill_ += count;
    if (fill_ >= 32) {
      const uint32_t word = static_cast<uint32_t>(acc_);
      char b[4] = {static_cast<char>(word), static_cast<char>(word >> 8),
                   static_cast<char>(word >> 16), static_cast<char>(word >> 24)};
      out_.append(b, 4);
      acc_ >>= 32;
      fill_ -= 32;
    }
  }

  void Finish() {
    while (fill_ > 0) {
      out_.push_back(static_cast<char>(acc_));
      acc_ >>= 8;
      fill_ = fill_ > 8 ? fill_ - 8 : 0;
    }
  }

 private:
  std::string& out_;
  uint64_t acc_ = 0;
  int fill_ = 0;
};

// How many bytes from `a` equal those from `b`, at most `limit`.
size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + (__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

void PutBE32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

// Appends a chunk whose type and data were already written from `start` on (after a length
// placeholder), filling in the length and appending the CRC.
void CloseChunk(std::string& out, size_t start) {
  const size_t data_len = out.size() - start - 8;
  const auto len = static_cast<uint32_t>(data_len);
  out[start] = static_cast<char>(len >> 24);
  out[start + 1] = static_cast<char>(len >> 16);
  out[start + 2] = static_cast<char>(len >> 8);
  out[start + 3] = static_cast<char>(len);
  PutBE32(out, libdeflate_crc32(0, out.data() + start + 4, data_len + 4));
}

size_t OpenChunk(std::string& out, const char type[4]) {
  const size_t start = out.size();
  out.append(4, '\0');
  out.append(type, 4);
  return start;
}

}  // namespace

namespace {

// The scanlines as PNG stores them: filter type 0 (none) and the RGB bytes of each pixel of the
// cairo RGB24 canvas; each row is 1 + width * 3 bytes.
std::vector<uint8_t> Scanlines(const unsigned char* data, int width, int height, int stride) {
  const size_t row_len = 1 + static_cast<size_t>(width) * 3;
  std::vector<uint8_t> raw(row_len * height);
  for (int y = 0; y < height; ++y) {
    const auto* px = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* r = raw.data() + row_len * y;
    *r++ = 0;
    int x = 0;
    // Four pixels make twelve bytes, written as one 64-bit and one 32-bit store.
    for (; x + 4 <= width; x += 4, r += 12) {
      uint64_t t[4];
      for (int k = 0; k < 4; ++k) {
        const uint32_t v = px[x + k];  // 0x??RRGGBB
        t[k] = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
      }
      const uint64_t lo = t[0] | (t[1] << 24) | (t[2] << 48);
      const auto hi = static_cast<uint32_t>((t[2] >> 16) | (t[3] << 8));
      std::memcpy(r, &lo, 8);
      std::memcpy(r + 8, &hi, 4);
    }
    for (; x < width; ++x, r += 3) {
      const uint32_t v = px[x];
      r[0] = static_cast<uint8_t>(v >> 16);
      r[1] = static_cast<uint8_t>(v >> 8);
      r[2] = static_cast<uint8_t>(v);
    }
  }
  return raw;
}

// Appends `raw` to `out` as one final deflate block with the fixed Huffman codes, matching each
// byte only against the same byte of the pixel above (`row_len` back) and of the pixel to the left.
void DeflateScanlines(const std::vector<uint8_t>& raw, size_t row_len, std::string& out) {
  const Tables& t = T();
  BitWriter bits(out);
  bits.Put(1, 1);  // final block
  bits.Put(1, 2);  // fixed Huffman codes
  const uint8_t* p = raw.data();
  const size_t n = raw.size();
  // Candidate distances: the same byte of the pixel above, and of the pixel to the left.
  const size_t dists[2] = {row_len, 3};
  const Code dist_codes[2] = {DistanceCode(static_cast<uint32_t>(row_len)), DistanceCode(3)};
  const bool row_usable = row_len <= kMaxDistance;
  size_t i = 0;
  while (i < n) {
    const size_t limit = n - i < kMaxMatch ? n - i : kMaxMatch;
    size_t best = 0;
    int which = 0;
    for (int k = 0; k < 2 && best < limit && limit >= kMinMatch; ++k) {
      if ((k == 0 && !row_usable) || i < dists[k]) continue;
      // Most candidates fail within the first bytes (noise in a photo avatar, say): those do
      // not need the full comparison, since anything shorter than kMinMatch is a literal.
      const uint8_t* q = p + i - dists[k];
      if (q[0] != p[i] || q[1] != p[i + 1] || q[2] != p[i + 2]) continue;
      const size_t len = MatchLength(p + i, q, limit);
      if (len > best) best = len, which = k;
    }
    if (best >= static_cast<size_t>(kMinMatch)) {
      const Code& lc = t.length[best];
      bits.Put(lc.bits, lc.length);
      bits.Put(dist_codes[which].bits, dist_codes[which].length);
      i += best;
    } else {
      const Code& c = t.literal[p[i]];
      bits.Put(c.bits, c.length);
      ++i;
    }
  }
  bits.Put(0, 7);  // end of block: symbol 256 is seven zero bits
  bits.Finish();
}

}  // namespace

common::Result<std::string> encodePNG(const unsigned char* data, int width, int height,
                                      int stride) {
  if (width <= 0 || height <= 0 || stride < width * 4) {
    return common::Error("png encode: bad canvas dimensions");
  }
  const size_t row_len = 1 + static_cast<size_t>(width) * 3;
  const std::vector<uint8_t> raw = Scanlines(data, width, height, stride);

  std::string out;
  out.reserve(64 * 1024);
  static constexpr char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  out.append(kSignature, 8);

  size_t chunk = OpenChunk(out, "IHDR");
  PutBE32(out, static_cast<uint32_t>(width));
  PutBE32(out, static_cast<uint32_t>(height));
  out.push_back(8);     // bit depth
  out.push_back(2);     // colour type: truecolour without alpha
  out.append(3, '\0');  // deflate, adaptive filtering, not interlaced
  CloseChunk(out, chunk);

  chunk = OpenChunk(out, "IDAT");
  out.push_back(0x78);  // deflate, 32 KiB window
  out.push_back(0x01);
  DeflateScanlines(raw, row_len, out);
  PutBE32(out, libdeflate_adler32(1, raw.data(), raw.size()));
  CloseChunk(out, chunk);

  chunk = OpenChunk(out, "IEND");
  CloseChunk(out, chunk);
  return out;
}

}  // namespace rankcard
