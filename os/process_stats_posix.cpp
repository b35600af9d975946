/*
 * Reads resident memory from /proc/self/statm and processor time from getrusage, asking the system
 * afresh at each call.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "os/process_stats.h"

namespace os {

double residentBytes() {
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    // The second field of statm counts pages: 2560 pages of 4096 bytes give 10485760 bytes.
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace os
