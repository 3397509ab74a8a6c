/*
 * Converts text and doubles to 64-bit integers, and adds them, without ever overflowing. Both
 * signed parsers go through ParseSigned, which strips the sign and leaves the digits to
 * ParseMagnitude; the strict one drops any failure, while the saturating one keeps the substitute
 * value.
 */
#include "common/int64.hpp"

#include <cmath>
#include <limits>

namespace common {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

enum class ParseOutcome { kOk, kSyntax, kRange };

// Parses the digits of text into magnitude (capped at limit + 1 to detect overflow).
ParseOutcome ParseMagnitude(std::string_view digits, std::uint64_t limit, std::uint64_t* out) {
  if (digits.empty()) return ParseOutcome::kSyntax;
  std::uint64_t v = 0;
  bool over = false;
  for (char c : digits) {
    // Digits are still checked after an overflow, so a long number with a stray letter is
    // malformed, not out of range.
    if (c < '0' || c > '9') return ParseOutcome::kSyntax;
    unsigned d = static_cast<unsigned>(c - '0');
    if (!over) {
      // Tests v * 10 + d > limit without computing it, as that could wrap. With limit
      // 9223372036854775807 and v 922337203685477580, a 7 still fits but an 8 does not.
      if (v > (limit - d) / 10) {
        over = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  *out = v;
  return over ? ParseOutcome::kRange : ParseOutcome::kOk;
}

ParseOutcome ParseSigned(std::string_view text, std::int64_t* out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The negative side reaches one further, to 2^63, which has no positive int64 counterpart and so
  // cannot be negated after a cast.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(kMax) + 1 : static_cast<std::uint64_t>(kMax);
  std::uint64_t mag = 0;
  ParseOutcome r = ParseMagnitude(text, limit, &mag);
  if (r == ParseOutcome::kSyntax) {
    *out = 0;
  } else if (r == ParseOutcome::kRange) {
    *out = negative ? kMin : kMax;
  } else if (negative) {
    *out = mag == static_cast<std::uint64_t>(kMax) + 1 ? kMin : -static_cast<std::int64_t>(mag);
  } else {
    *out = static_cast<std::int64_t>(mag);
  }
  return r;
}

}  // namespace

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t v = 0;
  if (ParseSigned(text, &v) != ParseOutcome::kOk) return std::nullopt;
  return v;
}

std::int64_t ParseInt64Saturating(std::string_view text) {
  std::int64_t v = 0;
  // The outcome can be ignored because ParseSigned sets the output in every case.
  ParseSigned(text, &v);
  return v;
}

std::optional<std::uint64_t> ParseUint64(std::string_view text) {
  std::uint64_t v = 0;
  if (ParseMagnitude(text, std::numeric_limits<std::uint64_t>::max(), &v) != ParseOutcome::kOk) {
    return std::nullopt;
  }
  return v;
}

std::int64_t TruncateToInt64(double value) {
  // NaN fails every comparison below and would otherwise reach the cast, which is undefined for
  // it.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (value >= 9223372036854775808.0) return kMax;
  if (value < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // A sum overflows only when both operands share a sign, so the sign of b alone tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

}  // namespace common
