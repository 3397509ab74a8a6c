// Avatar decoding: PNG through cairo, JPEG through TurboJPEG, picked by signature alone.

#include <cairo.h>
#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "rankcard/internal.hpp"

namespace rankcard {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr unsigned char kJpegSignature[2] = {0xFF, 0xD8};

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;
struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjPtr = std::unique_ptr<void, TjDeleter>;

bool HasPrefix(std::string_view data, const unsigned char* sig, size_t n) {
  return data.size() >= n && std::memcmp(data.data(), sig, n) == 0;
}

common::Error TooLarge(const char* format, int w, int h) {
  return common::Error(fmt::format("{}: picture of {}x{} exceeds {}x{}", format, w, h,
                                   kMaxImageSide, kMaxImageSide));
}

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct PngReader {
  std::string_view data;
  size_t pos = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->data.size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data.data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// Copies a cairo ARGB32 or RGB24 surface (premultiplied native-endian words) into RGBA bytes.
Image FromSurface(cairo_surface_t* s) {
  cairo_surface_flush(s);
  Image img;
  img.width = cairo_image_surface_get_width(s);
  img.height = cairo_image_surface_get_height(s);
  img.pix.resize(static_cast<size_t>(img.width) * img.height * 4);
  const bool opaque = cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24;
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  uint8_t* out = img.pix.data();
  for (int y = 0; y < img.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < img.width; ++x, out += 4) {
      const uint32_t v = row[x];
      out[0] = static_cast<uint8_t>(v >> 16);
      out[1] = static_cast<uint8_t>(v >> 8);
      out[2] = static_cast<uint8_t>(v);
      out[3] = opaque ? 255 : static_cast<uint8_t>(v >> 24);
    }
  }
  return img;
}

common::Result<Image> DecodePng(std::string_view data) {
  // The header chunk must come first; its dimensions are checked before anything is allocated.
  if (data.size() < 33 || std::memcmp(data.data() + 12, "IHDR", 4) != 0) {
    return common::Error("png: invalid format: missing IHDR chunk");
  }
  const auto* head = reinterpret_cast<const unsigned char*>(data.data());
  const uint32_t w = BigEndian32(head + 16);
  const uint32_t h = BigEndian32(head + 20);
  if (w == 0 || h == 0) return common::Error("png: invalid format: zero-sized picture");
  if (w > static_cast<uint32_t>(kMaxImageSide) || h > static_cast<uint32_t>(kMaxImageSide)) {
    return TooLarge("png", static_cast<int>(std::min<uint32_t>(w, INT32_MAX)),
                    static_cast<int>(std::min<uint32_t>(h, INT32_MAX)));
  }

  PngReader reader{data};
  SurfacePtr surface(cairo_image_surface_create_from_png_stream(ReadPng, &reader));
  if (cairo_status_t st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS) {
    return common::Error(fmt::format("png: {}", cairo_status_to_string(st)));
  }
  const cairo_format_t format = cairo_image_surface_get_format(surface.get());
  if (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24) {
    return FromSurface(surface.get());
  }
  // Any other layout the loader may pick is converted by painting it onto an ARGB32 surface.
  const int sw = cairo_image_surface_get_width(surface.get());
  const int sh = cairo_image_surface_get_height(surface.get());
  SurfacePtr argb(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh));
  ContextPtr cr(cairo_create(argb.get()));
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr.get(), surface.get(), 0, 0);
  cairo_paint(cr.get());
  if (cairo_status_t st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS) {
    return common::Error(fmt::format("png: {}", cairo_status_to_string(st)));
  }
  return FromSurface(argb.get());
}

common::Error TjError(tjhandle h) {
  return common::Error(fmt::format("jpeg: {}", tjGetErrorStr2(h)));
}

common::Result<Image> DecodeJpeg(std::string_view data) {
  TjPtr handle(tjInitDecompress());
  if (!handle) return common::Error(fmt::format("jpeg: {}", tjGetErrorStr2(nullptr)));
  auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const auto size = static_cast<unsigned long>(data.size());  // NOLINT(runtime/int)
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes, size, &w, &h, &subsamp, &colorspace) != 0) {
    return TjError(handle.get());
  }
  if (w <= 0 || h <= 0) return common::Error("jpeg: invalid format: zero-sized picture");
  if (w > kMaxImageSide || h > kMaxImageSide) return TooLarge("jpeg", w, h);

  // Damaged data (a truncated file, say) is an error rather than a half-grey picture, and a
  // progressive file with an absurd number of scans is refused instead of taking seconds.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  Image img;
  img.width = w;
  img.height = h;
  img.pix.resize(static_cast<size_t>(w) * h * 4);
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    // TurboJPEG hands CMYK over as stored; such files (Adobe's) keep the channels inverted, so
    // each stored value is already 255 - ink and the colour is value * K.
    if (tjDecompress2(handle.get(), bytes, size, img.pix.data(), w, 0, h, TJPF_CMYK, flags) != 0) {
      return TjError(handle.get());
    }
    for (size_t i = 0; i < img.pix.size(); i += 4) {
      uint8_t* p = &img.pix[i];
      const unsigned k = p[3];
      p[0] = static_cast<uint8_t>((p[0] * k + 127) / 255);
      p[1] = static_cast<uint8_t>((p[1] * k + 127) / 255);
      p[2] = static_cast<uint8_t>((p[2] * k + 127) / 255);
      p[3] = 255;
    }
    return img;
  }
  if (tjDecompress2(handle.get(), bytes, size, img.pix.data(), w, 0, h, TJPF_RGBA, flags) != 0) {
    return TjError(handle.get());
  }
  return img;
}

}  // namespace

common::Result<Image> decodeImage(std::string_view data) {
  if (HasPrefix(data, kPngSignature, sizeof kPngSignature)) return DecodePng(data);
  if (HasPrefix(data, kJpegSignature, sizeof kJpegSignature)) return DecodeJpeg(data);
  return common::Error("image: unknown format");
}

}  // namespace rankcard
