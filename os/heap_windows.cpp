#include "os/heap.h"

namespace os {

void releaseFreeHeap() {}

}  // namespace os
