/*
 * Asks Windows for this process's working set and its kernel and user times; each query that fails
 * gives 0.
 */
#include <windows.h>
#include <psapi.h>

#include "os/process_stats.h"

namespace os {

namespace {

// FILETIME counts 100-nanosecond ticks.
double secondsOf(const FILETIME& time) {
    // The two 32-bit halves join into one count: high 1 and low 705032704 make 5000000000 ticks,
    // which is 500 seconds.
    const unsigned long long ticks =
        static_cast<unsigned long long>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    return static_cast<double>(ticks) / 1e7;
}

}  // namespace

double residentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<double>(counters.WorkingSetSize);
}

double cpuSeconds() {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return secondsOf(kernel) + secondsOf(user);
}

}  // namespace os
