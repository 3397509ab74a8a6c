#pragma once

#include <cstddef>

// The card's TrueType font, linked into the binary by the build (cmake/font_data.S.in).
extern "C" const unsigned char kovra_font_data[];
extern "C" const unsigned char kovra_font_data_end[];

namespace rankcard {

inline const unsigned char* FontData() { return kovra_font_data; }
inline std::size_t FontDataSize() {
  return static_cast<std::size_t>(kovra_font_data_end - kovra_font_data);
}

}  // namespace rankcard
