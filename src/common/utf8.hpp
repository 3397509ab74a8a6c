#pragma once

#include <cstddef>
#include <string_view>

namespace common {

/// One UTF-8 sequence read from the start of a text.
struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD when !valid
  std::size_t length = 0;   // bytes taken: 1 when !valid
  bool valid = false;
};

/// Decodes the sequence at the start of `s` (which must not be empty). A byte that does not start
/// a complete, shortest-form sequence of a Unicode scalar value (surrogates and values above
/// U+10FFFF are not) is invalid on its own: it is taken alone, so a decoder that goes on from
/// there resynchronises at the next byte.
Utf8Char DecodeUtf8(std::string_view s);

/// The longest start of `s` of at most `max_chars` characters, as DecodeUtf8 reads them (an
/// invalid byte counts as one): a sequence is never cut in two.
std::string_view Utf8Prefix(std::string_view s, std::size_t max_chars);

}  // namespace common
