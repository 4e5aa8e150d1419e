// Giving freed memory back to the system after a large request.
#pragma once

#include <cstddef>

namespace memory {

// Fixes glibc's thresholds where its own adjustment would leave them after one large call: blocks
// below limits::kOwnPagesFromBytes come from the heap (the parsers and answers of ordinary calls
// are reused, not mapped afresh each time), and a heap whose free top grows past
// limits::kTrimHeapTopFromBytes gives it back. Call once at start-up, before any thread starts.
void tuneAllocator();

// After a request whose reply took `replyBytes`: from limits::kReleaseFreeMemoryAfterBytes on, the
// blocks it freed (its registry answer, parsed document and reply) are handed back to the system,
// so that an idle server does not keep the tens of MB one large document took. Safe from any thread.
void releaseFreeMemoryAfter(std::size_t replyBytes);

}  // namespace memory
