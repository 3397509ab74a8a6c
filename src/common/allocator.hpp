#pragma once

namespace common {

/// glibc gives every thread that allocates under contention an arena of its own, up to eight per
/// core, and an arena keeps what it once held: with some eighty handler threads the process
/// grows for hours, though nothing leaks. This caps the arenas at kMallocArenas for the whole
/// process. It must run first thing in main, before any thread exists; MALLOC_ARENA_MAX in the
/// environment, when set, wins.
void BoundMallocArenas();

/// The cap BoundMallocArenas sets. Two arenas kept the least memory but made the message
/// workers wait on each other's allocations (a quarter more CPU per message in a flood); eight
/// cost a few percent and a few megabytes more.
inline constexpr int kMallocArenas = 8;

}  // namespace common
