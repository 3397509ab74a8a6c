/*
 * Reads UTF-8 one sequence at a time; the prefix cut steps through the text with the decoder
 * itself, so both agree on what one character is.
 */
#include "common/utf8.hpp"

namespace common {

Utf8Char DecodeUtf8(std::string_view s) {
  constexpr Utf8Char kInvalid{0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < len) return kInvalid;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the lead-byte ranges let through: E0 80 80 decodes to 0, below the three-byte
  // minimum of 0x800, and ED A0 80 to the surrogate U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, len, true};
}

std::string_view Utf8Prefix(std::string_view s, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < s.size(); ++n) {
    at += DecodeUtf8(s.substr(at)).length;
  }
  return s.substr(0, at);
}

}  // namespace common
