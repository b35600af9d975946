// What the in-process benchmarks share: a scratch folder for the Tracker to run in (its log
// folder made), and the tracker's clock held still at benchNow, which a benchmark moves by hand.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/run_state.h"

inline std::time_t benchNow = 1'000'000;

inline std::time_t benchClock() { return benchNow; }

// Makes /tmp/<name>-XXXXXX and works in it, with the optional log lines off: the folder, or an
// empty path when it cannot be made.
inline std::filesystem::path enterScratchFolder(const std::string& name) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    std::filesystem::current_path(pattern);
    std::filesystem::create_directory("log");
    setClockForTesting(&benchClock);
    startTime = benchNow;
    verboseLog = false;
    return pattern;
}
