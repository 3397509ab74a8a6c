#pragma once

#include <cstdint>

namespace common {

/// splitmix64's finaliser: every input bit affects every output bit. Snowflakes differ mostly in
/// their low bits (a per-millisecond counter that is mostly 0), so ids are mixed before they pick
/// one of a fixed set of stripes.
constexpr std::uint64_t Mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace common
