// PNG avatars decode to exactly what cairo's loader makes of them: the same premultiplied pixels
// when it reads a file, the same error when it refuses one. The files are built here chunk by
// chunk, so that every row filter, the chunk layouts and the flaws a decoder must not wave
// through are all covered; cairo decodes each one as the reference.

#include <cairo.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rankcard/internal.hpp"
#include "support/picture.hpp"

namespace rankcard {
namespace {

// ---------- Building PNG files ----------

void PutBE32(std::string& out, uint32_t v) {
  // Most significant byte first, as PNG stores its integers; the cast keeps the low eight bits of
  // each shift, so 0x0102 becomes 00 00 01 02.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// The length field counts the body alone, while the CRC covers type and body but not the length.
// Neither type nor body is checked, which lets the flawed-file tests wrap broken content in an
// otherwise valid chunk.
std::string Chunk(std::string_view type, std::string_view body) {
  std::string out;
  PutBE32(out, static_cast<uint32_t>(body.size()));
  std::string typed = std::string(type) + std::string(body);
  out += typed;
  PutBE32(out, libdeflate_crc32(0, typed.data(), typed.size()));
  return out;
}

// The body is always 13 bytes, so the whole chunk takes 4 + 4 + 13 + 4 = 25. FlawedFilesMatchCairo
// relies on that size to find the IDAT data.
std::string Ihdr(uint32_t w, uint32_t h, int depth, int colour, int interlace = 0) {
  std::string b;
  PutBE32(b, w);
  PutBE32(b, h);
  b.push_back(static_cast<char>(depth));
  b.push_back(static_cast<char>(colour));
  // Compression method and filter method: 0 is the only value PNG defines for either.
  b.push_back(0);
  b.push_back(0);
  b.push_back(static_cast<char>(interlace));
  return Chunk("IHDR", b);
}

std::string Zlib(const std::vector<uint8_t>& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // Sized for the worst case first, because libdeflate writes nothing and returns 0 when the
  // output does not fit; the resize then trims to the real length.
  std::string out(libdeflate_zlib_compress_bound(c, raw.size()), '\0');
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Eight bytes with no NUL among them, so building the string from a plain literal loses nothing.
const std::string kSignature = "\x89PNG\r\n\x1a\n";

// The filtered scanlines of `rows` (unfiltered bytes, `bpp` per pixel), row y filtered with
// filters[y % filters.size()].
std::vector<uint8_t> Filter(const std::vector<std::vector<uint8_t>>& rows, size_t bpp,
                            const std::vector<int>& filters) {
  std::vector<uint8_t> out;
  // The row above the first one counts as all zeros.
  std::vector<uint8_t> prior(rows.empty() ? 0 : rows[0].size(), 0);
  for (size_t y = 0; y < rows.size(); ++y) {
    const std::vector<uint8_t>& r = rows[y];
    const int f = filters[y % filters.size()];
    out.push_back(static_cast<uint8_t>(f));
    for (size_t i = 0; i < r.size(); ++i) {
      // Left, above and upper left, taken bpp bytes back so that red is predicted from red;
      // neighbours outside the picture count as 0. Int arithmetic keeps sums from wrapping: 200
      // and 100 average to 150, not 22.
      const int a = i >= bpp ? r[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
      int pred = 0;
      if (f == 1) pred = a;
      if (f == 2) pred = b;
      if (f == 3) pred = (a + b) / 2;
      if (f == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Paeth takes the neighbour nearest to a + b - c, and ties must go to a, then b, then c,
        // or a decoder would undo a different prediction. With a = 10, b = 20, c = 10 the estimate
        // is 20, the distances are 10, 0 and 10, and b wins.
        pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      }
      // The difference is kept modulo 256: 5 less a prediction of 10 is stored as 251, and the
      // decoder's wrapping addition restores 5.
      out.push_back(static_cast<uint8_t>(r[i] - pred));
    }
    // The unfiltered row is kept, since a decoder predicts from bytes it has already restored.
    prior = r;
  }
  return out;
}

// Rows of pseudo-random bytes: noise defeats every predictor, so each filter's arithmetic shows.
std::vector<std::vector<uint8_t>> NoiseRows(int w, int h, size_t bpp, uint32_t seed) {
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(h));
  for (auto& r : rows) {
    r.resize(static_cast<size_t>(w) * bpp);
    for (auto& v : r) {
      // Unsigned overflow wraps by definition, so a seed gives the same rows on every platform.
      // The top byte is used because the low bits of such a generator repeat after short periods.
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(seed >> 24);
    }
  }
  return rows;
}

std::string Png(const std::string& ihdr, const std::string& stream,
                const std::string& before_idat = "", const std::string& after_idat = "") {
  return kSignature + ihdr + before_idat + Chunk("IDAT", stream) + after_idat + Chunk("IEND", "");
}

// ---------- The reference ----------

struct Decoded {
  bool ok = false;
  std::string error;
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // premultiplied
};

// cairo's loader, its surface painted onto ARGB32 and read back as premultiplied RGBA.
Decoded ByCairo(std::string_view png) {
  Decoded d;
  std::string error;
  auto pic = testsupport::DecodePngPremultiplied(png, &error);
  if (!pic) {
    // ExpectSameAsCairo compares messages whole, so the reference needs the prefix that
    // decodeImage's errors are expected to carry.
    d.error = "png: " + error;
    return d;
  }
  d.ok = true;
  d.width = pic->width;
  d.height = pic->height;
  d.rgba = std::move(pic->rgba);
  return d;
}

Decoded ByDecodeImage(std::string_view png) {
  Decoded d;
  common::Result<Image> img = decodeImage(png);
  if (!img.ok()) {
    d.error = img.error().message();
    return d;
  }
  d.ok = true;
  d.width = img->width;
  d.height = img->height;
  d.rgba = img->pix;
  return d;
}

void ExpectSameAsCairo(const std::string& png, const std::string& what) {
  const Decoded want = ByCairo(png);
  const Decoded got = ByDecodeImage(png);
  // A mismatch here leaves only this helper, not the calling test, so later cases still run. When
  // both sides refuse the file, sizes and pixels are equal defaults and the message is what
  // counts.
  ASSERT_EQ(got.ok, want.ok) << what << ": " << got.error << " / " << want.error;
  EXPECT_EQ(got.error, want.error) << what;
  EXPECT_EQ(got.width, want.width) << what;
  EXPECT_EQ(got.height, want.height) << what;
  if (got.rgba != want.rgba) {
    // Finds the first difference instead of printing both buffers; if one is a prefix of the
    // other, i ends at the shorter length. Byte 10 is reported as pixel 2.
    size_t i = 0;
    while (i < got.rgba.size() && i < want.rgba.size() && got.rgba[i] == want.rgba[i]) ++i;
    ADD_FAILURE() << what << ": pixels differ from byte " << i << " (pixel " << i / 4 << ")";
  }
}

// ---------- Files the decoder reads itself ----------

TEST(PngDecode, EveryRowFilterOfRgbAndRgbaMatchesCairo) {
  for (int colour : {2, 6}) {
    const size_t bpp = colour == 6 ? 4 : 3;
    for (int filter = 0; filter <= 4; ++filter) {
      for (auto [w, h] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{17, 9}, std::pair{64, 5}}) {
        const auto rows = NoiseRows(w, h, bpp, static_cast<uint32_t>(w * 131 + filter));
        const std::string png = Png(Ihdr(w, h, 8, colour), Zlib(Filter(rows, bpp, {filter})));
        ExpectSameAsCairo(png, "colour " + std::to_string(colour) + " filter " +
                                   std::to_string(filter) + " " + std::to_string(w) + "x" +
                                   std::to_string(h));
      }
    }
  }
}

TEST(PngDecode, MixedFiltersAndEveryAlphaValuePremultiplyLikeCairo) {
  // 256 rows: row y has alpha y throughout, so every alpha meets every colour value once per row.
  std::vector<std::vector<uint8_t>> rows(256);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      // x * 7 wraps modulo 256 but still takes each value once per row, because 7 is odd: x = 37
      // gives 259, stored as 3.
      rows[y].insert(rows[y].end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(255 - x),
                                     static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y)});
    }
  }
  const std::string ihdr = Ihdr(256, 256, 8, 6);
  const std::string stream = Zlib(Filter(rows, 4, {0, 1, 2, 3, 4, 4, 1}));
  ExpectSameAsCairo(Png(ihdr, stream), "alpha ramp");
  // Colour-space chunks change nothing unless a reader asks for conversion; cairo does not.
  ExpectSameAsCairo(Png(ihdr, stream, Chunk("gAMA", std::string("\0\0\x75\x30", 4))),
                    "alpha ramp, gAMA 0.3");
  ExpectSameAsCairo(Png(ihdr, stream, Chunk("sRGB", std::string(1, '\0'))), "alpha ramp, sRGB");
}

TEST(PngDecode, StreamSplitOverSeveralIdatChunksAndAncillaryChunksMatchCairo) {
  const auto rows = NoiseRows(33, 21, 3, 7);
  const std::string stream = Zlib(Filter(rows, 3, {4, 2, 1}));
  const std::string ihdr = Ihdr(33, 21, 8, 2);
  std::string idats;
  for (size_t at = 0; at < stream.size(); at += 100) {
    // Cuts fall wherever 100 bytes end, regardless of the zlib stream's structure, so a reader has
    // to treat the bodies as one stream. substr shortens the last piece.
    idats += Chunk("IDAT", stream.substr(at, 100));
  }
  idats += Chunk("IDAT", "");  // an empty one at the end is allowed
  ExpectSameAsCairo(kSignature + ihdr + Chunk("gAMA", std::string("\0\0\xb1\x8f", 4)) +
                        Chunk("tEXt", std::string("Comment\0avatar", 14)) + idats +
                        Chunk("tIME", std::string(7, '\1')) + Chunk("IEND", ""),
                    "split");
}

TEST(PngDecode, CairoWrittenPicturesMatchCairo) {
  // What cairo itself writes (libpng choosing filters row by row), opaque and translucent.
  for (cairo_format_t format : {CAIRO_FORMAT_RGB24, CAIRO_FORMAT_ARGB32}) {
    cairo_surface_t* s = cairo_image_surface_create(format, 97, 61);
    cairo_t* cr = cairo_create(s);
    cairo_pattern_t* g = cairo_pattern_create_radial(40, 30, 5, 50, 30, 60);
    cairo_pattern_add_color_stop_rgba(g, 0, 1, 0.5, 0.1, 1);
    // Alpha falls from 1 to 0.3, so the ARGB32 surface holds translucent pixels, while RGB24 holds
    // the colours blended over its initial black.
    cairo_pattern_add_color_stop_rgba(g, 1, 0.1, 0.2, 0.9, 0.3);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    cairo_destroy(cr);
    std::string png;
    // cairo may call the writer many times with partial data, so each call appends to the string
    // passed as closure.
    cairo_surface_write_to_png_stream(
        s,
        [](void* out, const unsigned char* data, unsigned int n) {
          static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(s);
    ExpectSameAsCairo(png, format == CAIRO_FORMAT_RGB24 ? "cairo RGB" : "cairo RGBA");
  }
}

// ---------- Files left to cairo: the outcome must still be cairo's ----------

TEST(PngDecode, OtherLayoutsMatchCairo) {
  // Returns IHDR and IDAT only; callers add the signature and IEND. bytes_per_row is for three
  // pixels, so 16-bit RGB needs 3 * 3 * 2 = 18.
  const auto one = [](int depth, int colour, size_t bytes_per_row, int interlace = 0) {
    std::vector<uint8_t> raw;
    for (int y = 0; y < 3; ++y) {
      raw.push_back(0);
      for (size_t i = 0; i < bytes_per_row; ++i) raw.push_back(static_cast<uint8_t>(i * 40 + y));
    }
    // An interlaced picture of 1x1 has a single non-empty pass, so its data is one filter byte and
    // one pixel: 1 + 9 / 3 = 4 bytes of raw.
    return Ihdr(interlace ? 1 : 3, interlace ? 1 : 3, depth, colour, interlace) +
           Chunk("IDAT", Zlib(interlace ? std::vector<uint8_t>(
                                              raw.begin(), raw.begin() + 1 +
                                                               static_cast<long>(bytes_per_row / 3))
                                        : raw));
  };
  const std::string plte = Chunk("PLTE", std::string("\xff\0\0\0\xff\0\0\0\xff", 9));
  ExpectSameAsCairo(kSignature + one(8, 0, 3) + Chunk("IEND", ""), "grey");
  ExpectSameAsCairo(kSignature + one(8, 4, 6) + Chunk("IEND", ""), "grey with alpha");
  ExpectSameAsCairo(kSignature + one(16, 2, 18) + Chunk("IEND", ""), "16-bit RGB");
  ExpectSameAsCairo(kSignature + one(16, 6, 24) + Chunk("IEND", ""), "16-bit RGBA");
  ExpectSameAsCairo(kSignature + one(8, 2, 9, 1) + Chunk("IEND", ""), "interlaced");
  {
    // A palette picture: three rows of indices 0, 1, 2 (bytes reduced to the palette's range).
    std::vector<uint8_t> raw;
    for (int y = 0; y < 3; ++y) raw.insert(raw.end(), {0, 0, 1, 2});
    ExpectSameAsCairo(
        kSignature + Ihdr(3, 3, 8, 3) + plte + Chunk("IDAT", Zlib(raw)) + Chunk("IEND", ""),
        "palette");
  }
  {
    // A transparent colour key on RGB, and a suggested palette on RGB.
    const auto rows = NoiseRows(5, 4, 3, 11);
    std::vector<std::vector<uint8_t>> keyed = rows;
    // Noise might never hit the key, so one pixel is set to match it. tRNS stores 16-bit samples
    // even at depth 8, hence 0 1, 0 2, 0 3.
    keyed[1][0] = 1, keyed[1][1] = 2, keyed[1][2] = 3;
    const std::string trns = Chunk("tRNS", std::string("\0\1\0\2\0\3", 6));
    ExpectSameAsCairo(Png(Ihdr(5, 4, 8, 2), Zlib(Filter(keyed, 3, {0})), trns), "tRNS");
    ExpectSameAsCairo(Png(Ihdr(5, 4, 8, 2), Zlib(Filter(rows, 3, {0})), plte), "RGB + PLTE");
  }
}

// Each case changes one thing in a good 9x6 RGBA file and rebuilds the checksums around it unless
// a checksum is the flaw. No verdict is written down: whether cairo accepts or refuses the file is
// the expectation.
TEST(PngDecode, FlawedFilesMatchCairo) {
  const auto rows = NoiseRows(9, 6, 4, 5);
  const std::vector<uint8_t> raw = Filter(rows, 4, {1, 4});
  const std::string ihdr = Ihdr(9, 6, 8, 6);
  const std::string stream = Zlib(raw);
  const std::string good = Png(ihdr, stream);
  ExpectSameAsCairo(good, "good");

  std::string bad_crc = good;
  // Signature 8, IHDR 25, IDAT length and type 8: offset 44 is the fourth data byte, past the
  // two-byte zlib header.
  bad_crc[8 + 25 + 8 + 3] ^= 0x10;  // a byte of the IDAT data, its CRC unchanged
  ExpectSameAsCairo(bad_crc, "IDAT CRC");

  std::string bad_ancillary = kSignature + ihdr;
  std::string text = Chunk("tEXt", std::string("Comment\0x", 9));
  // The chunk ends with its CRC, so this spoils the checksum and leaves the text intact.
  text.back() = static_cast<char>(text.back() ^ 1);
  ExpectSameAsCairo(bad_ancillary + text + Chunk("IDAT", stream) + Chunk("IEND", ""),
                    "ancillary CRC");

  ExpectSameAsCairo(kSignature + ihdr + Chunk("IDAT", stream), "no IEND");
  // Twenty bytes are the 12 of IEND, the 4 of the IDAT CRC and the stream's closing Adler-32.
  ExpectSameAsCairo(good.substr(0, good.size() - 20), "truncated");
  ExpectSameAsCairo(Png(ihdr, stream + "junk"), "bytes after the stream");
  // The shortened data is compressed anew, so the stream itself is valid and only the last row is
  // incomplete.
  ExpectSameAsCairo(Png(ihdr, Zlib(std::vector<uint8_t>(raw.begin(), raw.end() - 7))),
                    "too little image data");
  std::vector<uint8_t> longer = raw;
  // Forty bytes exceed one whole row, which takes 1 + 9 * 4 = 37.
  longer.insert(longer.end(), 40, 0);
  ExpectSameAsCairo(Png(ihdr, Zlib(longer)), "too much image data");
  std::vector<uint8_t> bad_filter = raw;
  bad_filter[37] = 5;  // row 1's filter byte
  ExpectSameAsCairo(Png(ihdr, Zlib(bad_filter)), "filter type 5");
  std::string bad_adler = stream;
  // A zlib stream ends with its Adler-32. Png computes the chunk CRC afterwards, so only the inner
  // checksum is wrong.
  bad_adler.back() = static_cast<char>(bad_adler.back() ^ 1);
  ExpectSameAsCairo(Png(ihdr, bad_adler), "Adler-32");
  ExpectSameAsCairo(Png(ihdr, stream, "", Chunk("IDAT", "")), "an empty IDAT after the stream");
  // The two parts join to the complete stream; only the rule that IDAT chunks follow one another
  // directly is broken.
  ExpectSameAsCairo(kSignature + ihdr + Chunk("IDAT", stream.substr(0, 10)) + Chunk("tEXt", "a") +
                        Chunk("IDAT", stream.substr(10)) + Chunk("IEND", ""),
                    "IDAT run broken by another chunk");
  // An upper-case first letter marks a chunk as critical, one a decoder may not skip when it does
  // not know it. This chunk and the next two sit between IHDR and IDAT.
  ExpectSameAsCairo(Png(ihdr, stream, Chunk("ABCD", "x")), "unknown critical chunk");
  ExpectSameAsCairo(Png(ihdr, stream, Chunk("ab1d", "x")), "chunk name with a digit");
  ExpectSameAsCairo(Png(ihdr, stream, ihdr), "second IHDR");
}

}  // namespace
}  // namespace rankcard
