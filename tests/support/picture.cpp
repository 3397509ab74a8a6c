/*
 * Makes and reads test pictures in memory, with Cairo for PNG and TurboJPEG for JPEG. The makers
 * ask a callback for the colour at each position and return the encoded bytes. The decoders share
 * one loader and differ in what they return: straight or premultiplied colour. Bad PNG input gives
 * an empty result, whereas a failed JPEG encoding aborts the program.
 */
#include "support/picture.hpp"

#include <cairo.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

struct Reader {
  std::string_view data;
  size_t pos = 0;
};

cairo_status_t Read(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  // Cairo needs exactly `length` bytes, so a short rest is an error. `pos` never passes the size,
  // so the subtraction cannot wrap.
  if (r->data.size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data.data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

uint32_t BigEndian(const unsigned char* p) {
  // Widening to uint32_t first keeps a high top byte from being shifted into the sign bit of an
  // int. Bytes 0, 0, 1, 0 give 256.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The four members are stored in the order r, g, b, a whatever the format, so for CMYK they carry
// cyan, magenta, yellow and black.
std::string Jpeg(int w, int h, int pixel_format, int subsamp,
                 const std::function<Rgba(int, int)>& pixel) {
  std::vector<unsigned char> buf(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgba c = pixel(x, y);
      unsigned char* p = &buf[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;  // NOLINT(runtime/int)
  if (tjCompress2(tj, buf.data(), w, 0, h, pixel_format, &jpeg, &size, subsamp, 95, 0) != 0) {
    std::fprintf(stderr, "picture: tjCompress2: %s\n", tjGetErrorStr2(tj));
    std::abort();
  }
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

// The PNG as a cairo surface (the caller destroys it), or null with `error` set.
cairo_surface_t* LoadPng(std::string_view png, std::string* error) {
  Reader reader{png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(Read, &reader);
  // Cairo reports failure through the status of a non-null surface, and that error surface is
  // released like any other.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    if (error != nullptr) *error = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

}  // namespace

std::optional<PngHeader> ReadPngHeader(std::string_view png) {
  static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 33 bytes are the signature (8) and the whole IHDR chunk: length 4, type 4, data 13, checksum
  // 4. This makes the fixed offsets below readable; the checksum is not verified.
  if (png.size() < 33 || std::memcmp(png.data(), kSig, 8) != 0 ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  PngHeader h;
  h.width = BigEndian(p + 16);
  h.height = BigEndian(p + 20);
  h.bit_depth = p[24];
  h.colour_type = p[25];
  h.interlace = p[28];
  return h;
}

std::optional<Picture> DecodePng(std::string_view png, std::string* error) {
  cairo_surface_t* s = LoadPng(png, error);
  if (s == nullptr) return std::nullopt;
  Picture pic;
  pic.width = cairo_image_surface_get_width(s);
  pic.height = cairo_image_surface_get_height(s);
  pic.has_alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  pic.pixels.resize(static_cast<size_t>(pic.width) * pic.height);
  for (int y = 0; y < pic.height; ++y) {
    // Rows are `stride` bytes apart, which may be more than width * 4.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < pic.width; ++x) {
      const uint32_t v = row[x];
      // Without an alpha channel the top byte of a Cairo pixel is undefined, so 255 is used
      // instead.
      const unsigned a = pic.has_alpha ? v >> 24 : 255;
      // Undoes premultiplication, rounding to nearest: 64 at alpha 128 gives (64 * 255 + 64) / 128
      // = 128. Alpha 0 has no colour to recover and must not reach the division.
      auto un = [a](unsigned c) {
        return static_cast<uint8_t>(a == 0 ? 0 : (c * 255 + a / 2) / a);
      };
      pic.pixels[static_cast<size_t>(y) * pic.width + x] = {
          un((v >> 16) & 0xFF), un((v >> 8) & 0xFF), un(v & 0xFF), static_cast<uint8_t>(a)};
    }
  }
  cairo_surface_destroy(s);
  return pic;
}

std::optional<PremultipliedPicture> DecodePngPremultiplied(std::string_view png,
                                                           std::string* error) {
  cairo_surface_t* s = LoadPng(png, error);
  if (s == nullptr) return std::nullopt;
  PremultipliedPicture d;
  d.width = cairo_image_surface_get_width(s);
  d.height = cairo_image_surface_get_height(s);
  // Painting onto an ARGB32 surface gives one layout for PNGs with and without alpha; opaque ones
  // come out with alpha 255.
  cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, d.width, d.height);
  cairo_t* cr = cairo_create(argb);
  // SOURCE replaces the target's pixels, alpha included, instead of blending over them.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(argb);
  const unsigned char* data = cairo_image_surface_get_data(argb);
  const int stride = cairo_image_surface_get_stride(argb);
  for (int y = 0; y < d.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < d.width; ++x) {
      const uint32_t v = row[x];
      // The pixel is 0xAARRGGBB, so these shifts append red, green, blue, alpha.
      for (int shift : {16, 8, 0, 24}) d.rgba.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  // The pixel data belongs to the surface, so it may go only after the loop.
  cairo_surface_destroy(argb);
  cairo_surface_destroy(s);
  return d;
}

std::string MakePng(int w, int h, const std::function<Rgba(int, int)>& pixel) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const Rgba c = pixel(x, y);
      // Cairo stores colour multiplied by alpha: 128 at alpha 128 becomes (16384 + 127) / 255 =
      // 64, which DecodePng turns back into 128.
      auto pre = [&c](unsigned v) { return (v * c.a + 127) / 255; };
      row[x] = (uint32_t{c.a} << 24) | (pre(c.r) << 16) | (pre(c.g) << 8) | pre(c.b);
    }
  }
  // Tells Cairo that the pixels were changed directly, behind its back.
  cairo_surface_mark_dirty(s);
  std::string out;
  cairo_surface_write_to_png_stream(s, Append, &out);
  cairo_surface_destroy(s);
  return out;
}

std::string MakeJpeg(int w, int h, const std::function<Rgba(int, int)>& pixel) {
  // 4:4:4 keeps chroma at full resolution, so neighbouring pixels do not share colour.
  return Jpeg(w, h, TJPF_RGBA, TJSAMP_444, pixel);
}

std::string MakeCmykJpeg(int w, int h, const std::function<Rgba(int, int)>& cmyk) {
  return Jpeg(w, h, TJPF_CMYK, TJSAMP_444, cmyk);
}

std::string MakePhotoPng() {
  constexpr int kSide = 256;
  constexpr int kNoise = 15;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kSide, kSide);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // A fixed start gives the same noise on each call. It must not be zero, since the shifts and
  // xors below would then yield zero forever.
  uint32_t state = 0x9e3779b9u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int y = 0; y < kSide; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < kSide; ++x) {
      const double base[3] = {128 + 90 * std::sin(x / 37.0 + y / 91.0),
                              128 + 90 * std::cos(y / 43.0 - x / 120.0),
                              128 + 80 * std::sin((x + y) / 61.0)};
      uint32_t v = 0;
      for (double b : base) {
        // The remainder lies in 0 to 30, so the noise is -15 to 15. The cast comes before the
        // subtraction, which would wrap in unsigned arithmetic.
        const long n = static_cast<long>(next() % (2 * kNoise + 1)) - kNoise;
        // Each channel pushes the earlier ones up by 8 bits, ending as 0x00RRGGBB.
        v = (v << 8) | static_cast<uint32_t>(std::clamp(std::lround(b) + n, 0L, 255L));
      }
      row[x] = v;
    }
  }
  cairo_surface_mark_dirty(s);
  std::string out;
  cairo_surface_write_to_png_stream(s, Append, &out);
  cairo_surface_destroy(s);
  return out;
}

}  // namespace testsupport
