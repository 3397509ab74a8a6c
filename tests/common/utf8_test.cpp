/*
 * Checks UTF-8 decoding and cutting on tables of byte strings. DecodeUtf8 and Utf8Prefix keep one
 * rule between them: a malformed sequence costs one byte, and reading goes on at the byte after
 * it.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DecodeUtf8, ReadsOneWholeSequenceOrOneBadByte) {
  struct Case {
    const char* what;
    std::string bytes;
    // Rows that are not valid expect U+FFFD with length 1, however long the broken sequence looks,
    // so a caller that steps by length moves on past bad input.
    char32_t code_point;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"ASCII, the rest left alone", "Ab", U'A', 1, true},
      {"two bytes", "\xC3\xA9x", 0xE9, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"highest scalar value", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
      {"NUL", std::string(1, '\0'), 0, 1, true},
      {"overlong two-byte form", "\xC0\x80", 0xFFFD, 1, false},
      {"overlong C1 lead", "\xC1\xBF", 0xFFFD, 1, false},
      {"overlong three-byte form", "\xE0\x80\x80", 0xFFFD, 1, false},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"F5 lead", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"FF byte", "\xFF", 0xFFFD, 1, false},
      {"lone continuation byte", "\x80", 0xFFFD, 1, false},
      {"cut short at the end", "\xE2\x82", 0xFFFD, 1, false},
      {"a non-continuation inside", "\xE2\x41\xAC", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const common::Utf8Char got = common::DecodeUtf8(c.bytes);
    EXPECT_EQ(got.code_point, c.code_point) << c.what;
    EXPECT_EQ(got.length, c.length) << c.what;
    EXPECT_EQ(got.valid, c.valid) << c.what;
  }
}

// The limit counts characters, not bytes. In "\xE2\x82\xAC\xE2\x82" with a limit of 2, the first
// three bytes are one character and the cut-short \xE2 is the second, so four bytes remain. One
// literal is split before "b" because b is a hex digit and would extend the \x80 escape.
TEST(Utf8Prefix, KeepsWholeCharactersUpToTheCount) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string want;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"", 3, ""},
      {"ab", 0, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // two bytes each
      {"a\xF0\x9F\x98\x80"
       "b",
       2, "a\xF0\x9F\x98\x80"},                         // never half a sequence
      {"\xE2\x82\xAC\xE2\x82", 2, "\xE2\x82\xAC\xE2"},  // a bad byte counts as one
      {"\xFF\xFFxyz", 3, "\xFF\xFFx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::Utf8Prefix(c.text, c.max_chars), c.want) << c.text << " " << c.max_chars;
  }
}

}  // namespace
