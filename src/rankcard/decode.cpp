// Avatar decoding: PNG through cairo, JPEG through TurboJPEG, picked by signature alone.
//
// Nearly every avatar is an 8-bit RGB or RGBA PNG without interlacing; cairo's loader spends
// more than a millisecond on a photo of 256x256, most of it in zlib's inflate and in libpng's
// row-by-row machinery. Such files, when nothing about them is unusual, are decoded here
// instead: libdeflate inflates the image stream in one call, and one pass undoes the row
// filters and premultiplies the way cairo does. Every other file, and any file with a flaw (a
// bad checksum, a chunk out of place, too much or too little image data), goes to cairo, so
// that the pixels and the errors are cairo's in every case.

#include <cairo.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rankcard/cairo_ptr.hpp"
#include "rankcard/internal.hpp"

namespace rankcard {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr unsigned char kJpegSignature[2] = {0xFF, 0xD8};

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjPtr = std::unique_ptr<void, TjDeleter>;
struct InflaterDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using InflaterPtr = std::unique_ptr<libdeflate_decompressor, InflaterDeleter>;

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

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The PNG predictor of the Paeth filter.
inline uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Undoes the filter of one row of `n` bytes with `bpp` bytes per pixel in place; `prior` is the
// unfiltered row above (zeros for the first row). False for an unknown filter type.
template <int bpp>
bool Unfilter(int type, uint8_t* row, const uint8_t* prior, size_t n) {
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
      return true;
    case 3:
      for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + (prior[i] >> 1));
      for (size_t i = bpp; i < n; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
      for (size_t i = bpp; i < n; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - bpp], prior[i], prior[i - bpp]));
      }
      return true;
    default:
      return false;
  }
}

// cairo's premultiplication: colour * alpha / 255, rounded to nearest.
inline uint8_t MultiplyAlpha(unsigned alpha, unsigned colour) {
  const unsigned t = alpha * colour + 0x80;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

// What the IHDR chunk says of a PNG the fast path takes: 8-bit RGB or RGBA, not interlaced.
struct PngLayout {
  uint32_t w = 0, h = 0;
  size_t bpp = 0;         // bytes a pixel: 3 or 4
  size_t row_len = 0;     // a filtered row: its filter byte and its pixels
  size_t raw_len = 0;     // all filtered rows
  size_t idat_limit = 0;  // the longest IDAT chunk libpng accepts for this image
};

std::optional<PngLayout> ReadLayout(const unsigned char* bytes, size_t size) {
  if (size < 33 || BigEndian32(bytes + 8) != 13) return std::nullopt;
  const unsigned char* ihdr = bytes + 16;
  PngLayout l;
  l.w = BigEndian32(ihdr);
  l.h = BigEndian32(ihdr + 4);
  const int depth = ihdr[8], colour = ihdr[9];
  if (depth != 8 || (colour != 2 && colour != 6) || ihdr[10] != 0 || ihdr[11] != 0 ||
      ihdr[12] != 0) {
    return std::nullopt;
  }
  l.bpp = colour == 6 ? 4 : 3;
  l.row_len = 1 + static_cast<size_t>(l.w) * l.bpp;
  l.raw_len = l.row_len * l.h;
  // libpng refuses an IDAT chunk longer than the image data could ever need.
  const size_t row_factor = std::min<size_t>(l.row_len, 32566);
  l.idat_limit = std::min<size_t>(l.raw_len + 6 + 5 * (l.raw_len / row_factor + 1), 0x7FFFFFFF);
  return l;
}

// The compressed stream of the IDAT chunks: a view of the file when it sits in one chunk, else
// the chunks joined.
struct IdatStream {
  std::string_view single;
  std::vector<uint8_t> joined;
  int chunks = 0;
  const void* data() const {
    return chunks == 1 ? static_cast<const void*>(single.data()) : joined.data();
  }
  size_t size() const { return chunks == 1 ? single.size() : joined.size(); }
};

// Walks the chunks: IHDR first, one unbroken run of IDAT, IEND; ancillary chunks anywhere.
// nullopt for anything the fast path leaves to cairo's loader.
std::optional<IdatStream> CollectIdat(const unsigned char* bytes, size_t size, size_t idat_limit) {
  constexpr size_t kMaxAncillary = size_t{1} << 20;
  IdatStream stream;
  bool idat_done = false;
  for (size_t pos = 8; pos + 12 <= size;) {
    const uint32_t len = BigEndian32(bytes + pos);
    const unsigned char* type = bytes + pos + 4;
    if (len > 0x7FFFFFFF || size - pos - 12 < len) return std::nullopt;
    if (!IsLetter(type[0]) || !IsLetter(type[1]) || !IsLetter(type[2]) || !IsLetter(type[3])) {
      return std::nullopt;
    }
    const unsigned char* body = type + 4;
    if (libdeflate_crc32(0, type, len + 4) != BigEndian32(body + len)) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (name == "IHDR") {
      if (pos != 8) return std::nullopt;
    } else if (name == "IDAT") {
      if (idat_done || len > idat_limit) return std::nullopt;
      if (++stream.chunks == 1) {
        stream.single = std::string_view(reinterpret_cast<const char*>(body), len);
      } else {
        if (stream.chunks == 2) stream.joined.assign(stream.single.begin(), stream.single.end());
        stream.joined.insert(stream.joined.end(), body, body + len);
      }
    } else if (name == "IEND") {
      if (len != 0 || stream.chunks == 0) return std::nullopt;
      return stream;
    } else if ((type[0] & 0x20) == 0 || len > kMaxAncillary) {
      return std::nullopt;  // another critical chunk (a palette, say), or a huge ancillary one
    } else if (name == "tRNS") {
      return std::nullopt;  // a transparent colour: cairo's loader turns it into alpha
    } else if (stream.chunks > 0) {
      idat_done = true;
    }
    pos += 12 + static_cast<size_t>(len);
  }
  return std::nullopt;  // no IEND
}

// Undoes each row's filter in `raw` and writes the pixels premultiplied, 4 bytes each, to `out`;
// false on an unknown filter type.
bool UnfilterRows(const PngLayout& l, std::vector<uint8_t>& raw, uint8_t* out) {
  const std::vector<uint8_t> zeros(l.row_len, 0);
  const uint8_t* prior = zeros.data();
  for (uint32_t y = 0; y < l.h; ++y) {
    uint8_t* row = raw.data() + l.row_len * y;
    const size_t n = l.row_len - 1;
    const bool ok = l.bpp == 4 ? Unfilter<4>(row[0], row + 1, prior, n)
                               : Unfilter<3>(row[0], row + 1, prior, n);
    if (!ok) return false;
    const uint8_t* px = row + 1;
    if (l.bpp == 3) {
      for (uint32_t x = 0; x < l.w; ++x, px += 3, out += 4) {
        out[0] = px[0], out[1] = px[1], out[2] = px[2], out[3] = 255;
      }
    } else {
      for (uint32_t x = 0; x < l.w; ++x, px += 4, out += 4) {
        const unsigned a = px[3];
        if (a == 255) {
          std::memcpy(out, px, 4);
        } else {
          out[0] = MultiplyAlpha(a, px[0]);
          out[1] = MultiplyAlpha(a, px[1]);
          out[2] = MultiplyAlpha(a, px[2]);
          out[3] = static_cast<uint8_t>(a);
        }
      }
    }
    prior = row + 1;
  }
  return true;
}

// The fast path for an 8-bit RGB or RGBA PNG without interlacing, whose dimensions the caller
// has checked. nullopt whenever the file is anything else or anything about it is unusual: the
// caller then hands it to cairo, which decides.
std::optional<Image> DecodePngFast(std::string_view data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t size = data.size();
  const std::optional<PngLayout> layout = ReadLayout(bytes, size);
  if (!layout) return std::nullopt;
  const std::optional<IdatStream> stream = CollectIdat(bytes, size, layout->idat_limit);
  if (!stream) return std::nullopt;

  std::vector<uint8_t> raw(layout->raw_len);
  InflaterPtr inflater(libdeflate_alloc_decompressor());
  if (!inflater) return std::nullopt;
  size_t in_used = 0, out_used = 0;
  if (libdeflate_zlib_decompress_ex(inflater.get(), stream->data(), stream->size(), raw.data(),
                                    raw.size(), &in_used, &out_used) != LIBDEFLATE_SUCCESS ||
      in_used != stream->size() || out_used != layout->raw_len) {
    return std::nullopt;
  }

  Image img;
  img.width = static_cast<int>(layout->w);
  img.height = static_cast<int>(layout->h);
  img.pix.resize(static_cast<size_t>(layout->w) * layout->h * 4);
  if (!UnfilterRows(*layout, raw, img.pix.data())) return std::nullopt;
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

  if (std::optional<Image> fast = DecodePngFast(data)) return std::move(*fast);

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
