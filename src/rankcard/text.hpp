#pragma once

// Text drawing onto a cairo canvas; only the .cpp files of this folder include this header.

#include <cairo.h>

#include <string_view>

#include "rankcard/internal.hpp"

namespace rankcard {

/// Draws `utf8` in the current source colour with the given face so that the point at fractions
/// (ax, ay) of its box (advance width by line height, baseline along the bottom edge) falls on
/// (x, y). Each glyph is rasterised at its exact pen position to 1/64 pixel and laid on the
/// canvas through its coverage mask.
void DrawText(cairo_t* cr, FontFaces& faces, FontFaces::Face face, std::string_view utf8, double x,
              double y, double ax, double ay);

}  // namespace rankcard
