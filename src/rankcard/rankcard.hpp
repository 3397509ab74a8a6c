#pragma once

#include <cstdint>
#include <string>

#include "common/context.hpp"
#include "common/result.hpp"

namespace rankcard {

/// What one rank card shows.
struct Data {
  std::string Name;  ///< printed as given; characters the font lacks are left out
  int64_t Level = 0;
  int64_t XP = 0;
  double Percent = 0;  ///< progress towards the next level as a fraction, limited to 0..1
  std::string Avatar;  ///< URL of the avatar picture; the card is drawn without it if it fails
};

/// Draws the 900x300 rank card and returns the bytes of an 8-bit RGB PNG file.
/// `ctx` bounds only the avatar download. A failed avatar leaves its circle dark and is not
/// reported; only a font or PNG encoding failure is returned as an error. Thread-safe: calls
/// share nothing mutable.
common::Result<std::string> RenderPNG(const common::Context& ctx, const Data& data);

}  // namespace rankcard
