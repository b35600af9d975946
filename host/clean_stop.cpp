/*
 * Stops the server's handler within the grace time or else ends the process by _Exit, which runs
 * no destructors and need not flush stdout, hence the flush.
 */
#include "host/clean_stop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "host/run_modes.h"
#include "http/server.h"

void stopTracker(int status) {
    if (theServer != nullptr && !theServer->stopHandler(std::chrono::seconds(kStopGraceSeconds))) {
        std::fflush(stdout);
        std::_Exit(status);
    }
}
