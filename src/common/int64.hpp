#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

/// Strict base-10 parse of a signed 64-bit integer: an optional leading '+' or '-', then one or
/// more decimal digits and nothing else. Out of range or malformed gives nullopt.
std::optional<std::int64_t> ParseInt64(std::string_view text);

/// Like ParseInt64 but never fails: malformed text gives 0, a number beyond the 64-bit range the
/// nearest end of that range.
std::int64_t ParseInt64Saturating(std::string_view text);

/// Strict base-10 parse of an unsigned 64-bit integer (no sign allowed).
std::optional<std::uint64_t> ParseUint64(std::string_view text);

/// Converts a double to int64 by truncation toward zero, saturating outside the range; NaN gives 0.
std::int64_t TruncateToInt64(double value);

/// a + b, saturating at the ends of the int64 range instead of wrapping.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);

}  // namespace common
