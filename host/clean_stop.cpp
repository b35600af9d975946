#include "host/clean_stop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "host/run_modes.h"
#include "http/server.h"

void stopTracker(int status) {
    if (theServer != nullptr && !theServer->stopHandler(std::chrono::seconds(kStopGraceSeconds))) {
        std::fflush(stdout);
        _exit(status);
    }
}
