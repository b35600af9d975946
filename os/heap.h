// Hands memory the heap holds free back to the system, after a burst of work has ended.
// Thread: any.
#pragma once

namespace os {

// POSIX: malloc_trim; Windows: nothing (its heap returns whole free regions by itself).
void releaseFreeHeap();

}  // namespace os
