#include "os/process_signals.h"

#include <csignal>

namespace os {

namespace {

void (*stopRequest)() = nullptr;

void onStopSignal(int) { stopRequest(); }

}  // namespace

void onConsoleStop(void (*stop)()) {
    stopRequest = stop;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void keepRunningOnFailedWrites() {
    // A quota or RLIMIT_FSIZE ends the process by SIGXFSZ; a console that went away (stdout piped
    // into a program that ended) by SIGPIPE.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace os
