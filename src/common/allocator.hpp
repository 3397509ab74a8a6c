#pragma once

namespace common {

/// glibc gives every thread that allocates under contention an arena of its own, up to eight per
/// core, and an arena keeps what it once held: with dozens of handler threads drawing rank cards
/// (a megabyte of canvas and picture buffers each) the process grows for hours, though nothing
/// leaks. This caps the arenas at kMallocArenas for the whole process. It must run first thing
/// in main, before any thread exists; MALLOC_ARENA_MAX in the environment, when set, wins.
void BoundMallocArenas();

/// The cap BoundMallocArenas sets.
inline constexpr int kMallocArenas = 2;

}  // namespace common
