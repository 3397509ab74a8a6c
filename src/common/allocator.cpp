#include "common/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace common {

void BoundMallocArenas() {
  // glibc has read the variable already; an operator's own choice is left in force.
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set != nullptr && *set != '\0') return;
  mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace common
