#include "host/clean_stop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/run_state.h"
#include "http/server.h"

void stopTracker(int status) {
    if (theServer != nullptr && !theServer->stopHandler(std::chrono::seconds(kStopGraceSeconds))) {
        std::fflush(stdout);
        _exit(status);
    }
}
