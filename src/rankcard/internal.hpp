#pragma once

// Building blocks of the rank card, shared by the files of this folder, their tests and the
// benchmark. Nothing else should include this header: the package's interface is rankcard.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"

namespace rankcard {

/// A raster picture with its own bounds: pixel (x, y) for min_x <= x < min_x + width (and the
/// same for y) is stored at pix[((y - min_y) * width + (x - min_x)) * 4], as red, green, blue and
/// alpha, 8 bits each, alpha-premultiplied (no channel exceeds alpha).
struct Image {
  int min_x = 0;
  int min_y = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  uint8_t* At(int x, int y) {
    return pix.data() + (static_cast<size_t>(y - min_y) * width + (x - min_x)) * 4;
  }
  const uint8_t* At(int x, int y) const {
    return pix.data() + (static_cast<size_t>(y - min_y) * width + (x - min_x)) * 4;
  }
};

/// The whole avatar exchange (connect, redirects, head, body and decoding) must end within this.
inline constexpr std::chrono::milliseconds kFetchTimeout{10000};
/// Requests in one redirect chain: the first and 9 redirects; a tenth redirect fails.
inline constexpr int kMaxRequests = 10;
/// Larger avatar bodies are refused while they arrive.
inline constexpr size_t kMaxImageBytes = size_t{8} << 20;
/// Pictures wider or higher than this are refused before they are decoded.
inline constexpr int kMaxImageSide = 4096;

/// Downloads the picture at `url` with one GET and decodes it (PNG or JPEG, by signature).
/// Errors: "empty avatar url"; the URL parser's or HTTP client's message (time-out, network,
/// TLS, too many redirects, `ctx` done); "avatar fetch status N" for a status outside 200..299
/// (the body is read to its end first); the decoder's message. `timeout` exists for tests.
common::Result<Image> fetchImage(const common::Context& ctx, const std::string& url,
                                 std::chrono::milliseconds timeout = kFetchTimeout);

/// fetchImage in two steps: the download, which waits on the network, and the decoding, which
/// costs memory and CPU and may run on another thread. The decoding counts against the same
/// time limit and fails as fetchImage would when it ends past it.
struct Download {
  std::string bytes;
  std::chrono::steady_clock::time_point start;     // when the download began
  std::chrono::steady_clock::time_point deadline;  // when the whole fetch must be done
};
common::Result<Download> downloadImage(const common::Context& ctx, const std::string& url,
                                       std::chrono::milliseconds timeout = kFetchTimeout);
common::Result<Image> decodeDownload(const common::Context& ctx, const Download& body);

/// Decodes PNG or JPEG data, chosen by the leading signature bytes alone.
common::Result<Image> decodeImage(std::string_view data);

/// Scales the whole of `src` (its own bounds) to exactly w x h with Catmull-Rom resampling.
/// The result has bounds (0, 0)-(w, h).
Image resizeImage(const Image& src, int w, int h);

/// `v` limited to [0, 1].
double clamp01(double v);

/// The statistics line: "Level - 3 | XP - 42 | 42%"; `percent` is a fraction in [0, 1].
std::string statsText(int64_t level, int64_t xp, double percent);

/// The card's two faces of the embedded font, `title` (40 px per em) and `small` (30 px per em),
/// fully hinted. Owns its own parsed copy of the font; not shared between threads.
class FontFaces {
 public:
  enum class Face { kTitle, kSmall };

 private:
  struct Impl;
  friend common::Result<FontFaces> loadFontFacesFrom(const unsigned char* data, size_t size);

 public:
  explicit FontFaces(std::unique_ptr<Impl> impl);
  FontFaces(FontFaces&&) noexcept;
  FontFaces& operator=(FontFaces&&) noexcept;
  ~FontFaces();

  /// The face's line height in whole pixels.
  int LineHeight(Face face) const;
  /// The text's advance width in whole pixels: the sum of the rounded glyph advances, characters
  /// without a glyph counting for nothing.
  int64_t TextWidth(Face face, std::string_view utf8);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// Parses the embedded font anew and makes the `title` and `small` faces.
common::Result<FontFaces> loadFontFaces();

/// Parses the given TrueType data and makes the two faces on it (the embedded font in
/// production; tests pass broken data).
common::Result<FontFaces> loadFontFacesFrom(const unsigned char* data, size_t size);

/// Encodes an opaque 32-bit xRGB canvas (cairo's RGB24 layout, native-endian words) as an 8-bit
/// RGB PNG file.
common::Result<std::string> encodePNG(const unsigned char* data, int width, int height, int stride);

}  // namespace rankcard
