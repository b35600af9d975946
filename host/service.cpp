#include "host/service.h"

#include "base/log.h"
#include "base/product.h"
#include "base/run_state.h"
#include "host/clean_stop.h"
#include "host/run_modes.h"
#include "http/server.h"
#include "os/service.h"

namespace {

const std::string& displayName() {
    static const std::string name = std::string(kProductName) + " " + kVersionText;
    return name;
}

// The service main, on the service thread: the tracker starts, is reported running once it answers
// (a start that fails ends the process before), runs until the stop control, then the stop is reported
// after the last turn and the clean stop.
void serviceMain() {
    serviceMode = true;
    runTracker();
    os::reportServiceRunning();
    Log::write("Service started!");
    while (running) {
        theServer->runOnce();
    }
    Log::write("Service end!");
    os::reportServiceStopping(kStopGraceSeconds);
    stopTracker(0);
}

}  // namespace

bool installService(const std::string& programName) {
    return os::installService(kServiceName, displayName().c_str(), programName);
}

bool removeService() { return os::removeService(kServiceName); }

void runServiceDispatcher() {
    // Set before the service thread starts, so that a stop arriving during start-up is not undone.
    running = 1;
    os::runServiceDispatcher(kServiceName, serviceMain, requestStop);
}
