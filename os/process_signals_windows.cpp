#include "os/process_signals.h"

#include <windows.h>

namespace os {

namespace {

void (*stopRequest)() = nullptr;

// The console runs this on a thread of its own. Returning TRUE keeps the process alive, so the loop
// ends after its turn and the clean stop saves the peers.
BOOL WINAPI onConsoleControl(DWORD control) {
    if (control == CTRL_C_EVENT || control == CTRL_BREAK_EVENT) {
        stopRequest();
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void onConsoleStop(void (*stop)()) {
    stopRequest = stop;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

// Windows ends no process for a failed write: the call returns its error.
void keepRunningOnFailedWrites() {}

}  // namespace os
