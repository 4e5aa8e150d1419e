#include "common/free_memory.h"

#include <malloc.h>

#include "common/limits.h"

namespace memory {

void releaseFreeMemoryAfter(std::size_t replyBytes) {
  if (replyBytes >= limits::kReleaseFreeMemoryAfterBytes) (void)malloc_trim(0);
}

}  // namespace memory
