// How a program run in a console meets the system's signals: its stop keys (Ctrl-C and SIGTERM on
// POSIX, Ctrl-C and Ctrl-Break on Windows) and writes that fail without ending the process.
// Thread: the main thread, before the loop starts.
#pragma once

namespace os {

// Calls `stop` when the console's stop key is pressed or the system asks the program to end. `stop`
// must be safe where it runs: in a signal handler on POSIX, on a thread of the system's on Windows.
void onConsoleStop(void (*stop)());

// Makes a write past a file-size limit or into a closed pipe fail with an error, as a full disk
// does, instead of ending the process with a signal.
void keepRunningOnFailedWrites();

}  // namespace os
