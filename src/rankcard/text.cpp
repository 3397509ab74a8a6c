#include "rankcard/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SIZES_H
#include FT_ADVANCES_H

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "rankcard/cairo_ptr.hpp"
#include "rankcard/font_data.hpp"

namespace rankcard {
namespace {

constexpr int kTitlePixels = 40;
constexpr int kSmallPixels = 30;
constexpr int kDpi = 72;

struct LibraryDeleter {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using LibraryPtr = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter>;
using FacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;

common::Error FreeTypeError(std::string_view what, FT_Error err) {
  const char* text = FT_Error_String(err);
  if (text != nullptr) return common::Error(fmt::format("{}: {}", what, text));
  return common::Error(fmt::format("{}: FreeType error 0x{:02x}", what, err));
}

// The line height as the layout needs it: the font's ascender - descender + line gap in pixels,
// rounded to 1/64 pixel (halves away from zero) and then up to a whole pixel.
int LineHeightFor(FT_Face face, int pixels_per_em) {
  // FreeType's face->height is ascender - descender + line gap in font units.
  const int64_t units = face->height;
  const int64_t upem = face->units_per_EM;
  const int64_t num = units * pixels_per_em * 64;
  const int64_t mag = ((num < 0 ? -num : num) * 2 + upem) / (2 * upem);
  const int64_t in64 = num < 0 ? -mag : mag;
  return static_cast<int>((in64 + 63) >> 6);
}

// Decodes one code point, advancing `i`. Bytes that do not form valid UTF-8 give U+FFFD, one per
// bad byte, so that a broken name still draws what it can.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  const common::Utf8Char c = common::DecodeUtf8(s.substr(i));
  i += c.length;
  return c.code_point;
}

}  // namespace

struct FontFaces::Impl {
  LibraryPtr library;
  FacePtr face;
  FT_Size title = nullptr;  // owned by `face`
  FT_Size small = nullptr;  // owned by `face`
  int title_height = 0;
  int small_height = 0;

  FT_Size SizeOf(Face f) const { return f == Face::kTitle ? title : small; }

  int PixelsPerEm(Face f) const { return f == Face::kTitle ? kTitlePixels : kSmallPixels; }

  // The glyph's advance in whole pixels: the scaled advance rounded to the nearest pixel, halves
  // up, computed exactly from the font units. -1 when the font cannot tell.
  int64_t Advance(Face f, FT_UInt glyph_index) const {
    FT_Fixed units = 0;
    if (FT_Get_Advance(face.get(), glyph_index, FT_LOAD_NO_SCALE, &units) != 0) return -1;
    const int64_t upem = face->units_per_EM;
    const int64_t twice = 2 * static_cast<int64_t>(units) * PixelsPerEm(f) + upem;
    // floor((2 * units * ppem + upem) / (2 * upem)), also for negative advances
    const int64_t den = 2 * upem;
    return twice >= 0 ? twice / den : -((-twice + den - 1) / den);
  }

  // Loads the fully hinted outline of the glyph at the face's size into face->glyph.
  bool LoadGlyph(Face f, FT_UInt glyph_index) {
    FT_Activate_Size(SizeOf(f));
    return FT_Load_Glyph(face.get(), glyph_index, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) == 0;
  }
};

FontFaces::FontFaces(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontFaces::FontFaces(FontFaces&&) noexcept = default;
FontFaces& FontFaces::operator=(FontFaces&&) noexcept = default;
FontFaces::~FontFaces() = default;

int FontFaces::LineHeight(Face face) const {
  return face == Face::kTitle ? impl_->title_height : impl_->small_height;
}

int64_t FontFaces::TextWidth(Face f, std::string_view utf8) {
  int64_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    const FT_UInt index = FT_Get_Char_Index(impl_->face.get(), NextCodePoint(utf8, i));
    if (index == 0) continue;
    const int64_t advance = impl_->Advance(f, index);
    if (advance > 0) width += advance;
  }
  return width;
}

common::Result<FontFaces> loadFontFacesFrom(const unsigned char* data, size_t size) {
  auto impl = std::make_unique<FontFaces::Impl>();
  FT_Library lib = nullptr;
  if (FT_Error err = FT_Init_FreeType(&lib); err != 0) return FreeTypeError("freetype init", err);
  impl->library.reset(lib);

  FT_Face face = nullptr;
  if (FT_Error err = FT_New_Memory_Face(lib, data, static_cast<FT_Long>(size), 0, &face);
      err != 0) {
    return FreeTypeError("parse font", err);
  }
  impl->face.reset(face);
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
    return common::Error("parse font: not a scalable font");
  }
  if (FT_Error err = FT_Select_Charmap(face, FT_ENCODING_UNICODE); err != 0) {
    return FreeTypeError("parse font: no Unicode character map", err);
  }

  const std::pair<FT_Size*, int> sizes[] = {{&impl->title, kTitlePixels},
                                            {&impl->small, kSmallPixels}};
  for (const auto& [slot, pixels] : sizes) {
    if (FT_Error err = FT_New_Size(face, slot); err != 0) return FreeTypeError("font size", err);
    FT_Activate_Size(*slot);
    if (FT_Error err = FT_Set_Char_Size(face, 0, pixels * 64, kDpi, kDpi); err != 0) {
      return FreeTypeError("font size", err);
    }
  }
  impl->title_height = LineHeightFor(face, kTitlePixels);
  impl->small_height = LineHeightFor(face, kSmallPixels);
  return FontFaces(std::move(impl));
}

common::Result<FontFaces> loadFontFaces() { return loadFontFacesFrom(FontData(), FontDataSize()); }

void DrawText(cairo_t* cr, FontFaces& faces, FontFaces::Face face, std::string_view utf8, double x,
              double y, double ax, double ay) {
  auto& impl = faces.impl();
  const double w = static_cast<double>(faces.TextWidth(face, utf8));
  const double h = faces.LineHeight(face);
  // The pen in 26.6 fixed point, y downwards as on the canvas.
  int64_t pen_x = std::llround((x - ax * w) * 64);
  const int64_t pen_y = std::llround((y + (1 - ay) * h) * 64);
  const int64_t origin_y = pen_y >> 6;  // floor, also for negative values
  const FT_Pos frac_y = static_cast<FT_Pos>(pen_y - origin_y * 64);

  FT_GlyphSlot slot = impl.face->glyph;
  for (size_t i = 0; i < utf8.size();) {
    const FT_UInt index = FT_Get_Char_Index(impl.face.get(), NextCodePoint(utf8, i));
    if (index == 0) continue;  // the font lacks it: draw nothing, keep the pen where it is
    const int64_t origin_x = pen_x >> 6;
    const FT_Pos frac_x = static_cast<FT_Pos>(pen_x - origin_x * 64);
    pen_x += std::max<int64_t>(impl.Advance(face, index), 0) * 64;  // as TextWidth counts it
    if (!impl.LoadGlyph(face, index)) continue;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) continue;
    // FreeType's y axis points up: moving the glyph down the canvas is a negative shift.
    FT_Outline_Translate(&slot->outline, frac_x, -frac_y);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.width == 0 || bm.rows == 0 || bm.pixel_mode != FT_PIXEL_MODE_GRAY) continue;

    SurfacePtr mask(cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(bm.width),
                                               static_cast<int>(bm.rows)));
    if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) continue;
    cairo_surface_flush(mask.get());
    unsigned char* dst = cairo_image_surface_get_data(mask.get());
    const int stride = cairo_image_surface_get_stride(mask.get());
    for (unsigned row = 0; row < bm.rows; ++row) {
      const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(row) * bm.pitch;
      if (bm.pitch < 0) src = bm.buffer + static_cast<ptrdiff_t>(bm.rows - 1 - row) * -bm.pitch;
      std::memcpy(dst + static_cast<size_t>(row) * stride, src, bm.width);
    }
    cairo_surface_mark_dirty(mask.get());
    cairo_mask_surface(cr, mask.get(), static_cast<double>(origin_x + slot->bitmap_left),
                       static_cast<double>(origin_y - slot->bitmap_top));
  }
}

}  // namespace rankcard
