// What the system counts for this process: processor time used and resident memory, for the
// metrics page. Thread: any.
#pragma once

namespace os {

// User plus system processor time since the process started, in seconds.
double cpuSeconds();
// Bytes of the process's memory resident in RAM (the working set on Windows); 0 when unknown.
double residentBytes();

}  // namespace os
