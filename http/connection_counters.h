// Counts the server keeps about its connections since start, for the metrics page.
// Written by the loop thread only; readers get a pointer during a request.
#pragma once

#include <cstdint>

struct ConnectionCounters {
    std::uint64_t accepted = 0;     // connections accepted
    std::uint64_t evicted = 0;      // closed without an answer to make room in a full table
    std::uint64_t idleClosed = 0;   // closed without an answer by the idle sweep
    std::uint32_t open = 0;         // open now
};
