/*
 * Has glibc return free heap memory, keeping no spare top.
 */
#include <malloc.h>

#include "os/heap.h"

namespace os {

void releaseFreeHeap() { malloc_trim(0); }

}  // namespace os
