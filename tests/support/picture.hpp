#pragma once

// Pictures for tests: decoding PNG output to check pixels, and making PNG and JPEG inputs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

/// 8-bit RGBA, not premultiplied.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

/// A decoded picture, pixels unpremultiplied, row-major.
struct Picture {
  int width = 0;
  int height = 0;
  bool has_alpha = false;
  std::vector<Rgba> pixels;

  const Rgba& At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

/// The fields of a PNG file's IHDR chunk.
struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  int interlace = 0;
};

/// Reads the IHDR chunk, which must follow the signature; nullopt when the data is no PNG.
std::optional<PngHeader> ReadPngHeader(std::string_view png);

/// Decodes PNG bytes with cairo (and so libpng); nullopt with `error` set when that fails.
std::optional<Picture> DecodePng(std::string_view png, std::string* error = nullptr);

/// Decodes PNG bytes with cairo as cairo keeps them: painted onto ARGB32 (opaque when the file
/// has no alpha), 4 bytes a pixel in the order R, G, B, A, premultiplied, row-major.
struct PremultipliedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};
std::optional<PremultipliedPicture> DecodePngPremultiplied(std::string_view png,
                                                           std::string* error = nullptr);

/// Encodes a w x h PNG with alpha; `pixel(x, y)` gives each unpremultiplied colour.
std::string MakePng(int w, int h, const std::function<Rgba(int, int)>& pixel);

/// Encodes a w x h baseline JPEG (4:4:4, quality 95) from `pixel(x, y)` (alpha ignored).
std::string MakeJpeg(int w, int h, const std::function<Rgba(int, int)>& pixel);

/// Encodes a w x h CMYK JPEG whose stored channels are `cmyk(x, y)` as given.
std::string MakeCmykJpeg(int w, int h, const std::function<Rgba(int, int)>& cmyk);

/// A picture like a real photo avatar, the same bytes on every call: 256x256, opaque, gradients in
/// each channel plus uniform noise of +-15 from a fixed xorshift sequence, written by cairo (libpng
/// at zlib's default level) as 8-bit RGB. The noise makes it compress as badly as a photo: about
/// 138 KB.
std::string MakePhotoPng();

}  // namespace testsupport
