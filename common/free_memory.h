// Giving freed memory back to the system after a large request.
#pragma once

#include <cstddef>

namespace memory {

// After a request whose reply took `replyBytes`: from limits::kReleaseFreeMemoryAfterBytes on, the
// blocks it freed (its registry answer, parsed document and reply) are handed back to the system,
// so that an idle server does not keep the tens of MB one large document took. Safe from any thread.
void releaseFreeMemoryAfter(std::size_t replyBytes);

}  // namespace memory
