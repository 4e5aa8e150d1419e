/*
 * Tunes glibc's allocator once and trims its heap after large replies, ignoring failures.
 */
#include "common/free_memory.h"

#include <malloc.h>

#include "common/limits.h"

namespace memory {

// Both limits, 32 MiB and 8 MiB, fit mallopt's int.
void tuneAllocator() {
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits::kOwnPagesFromBytes));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(limits::kTrimHeapTopFromBytes));
}

void releaseFreeMemoryAfter(std::size_t replyBytes) {
  if (replyBytes >= limits::kReleaseFreeMemoryAfterBytes) (void)malloc_trim(0);
}

}  // namespace memory
