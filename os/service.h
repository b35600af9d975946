// The system's service manager: the entry that makes the tracker a service (install, remove) and the
// dispatcher that runs it when the manager starts the program, with its status reports and stop control.
// Windows: the Service Control Manager; POSIX: a systemd unit, its notify socket and SIGTERM.
// Thread: install, remove and the dispatcher from the main thread; the reports from the service main's
// thread; `stop` is called on the dispatcher's thread.
#pragma once

#include <string>

namespace os {

// Creates the service entry `name`, shown as `displayName`, started on demand, running this program
// (its real path) with the current folder as its working folder. False when the entry exists already
// or cannot be made. `programName` is the name the program was started under.
bool installService(const char* name, const char* displayName, const std::string& programName);

// Deletes the service entry `name`; false when it is missing or cannot be deleted.
bool removeService(const char* name);

// When the service manager started this process: runs `serviceMain` on a thread of its own and calls
// `stop` at the manager's stop control; returns after `serviceMain` has returned and the service is
// reported stopped. Returns at once when the process was started otherwise.
void runServiceDispatcher(const char* name, void (*serviceMain)(), void (*stop)());

// Tells the manager, from the service main, that the tracker answers: settings read, state restored,
// ports bound. systemd's `systemctl start` returns on it, so a start that fails before never counts as
// ready. The Windows controller was told "running" when the service main began, as it expects.
void reportServiceRunning();

// Tells the manager, from the service main, that the loop has ended and the clean stop (at most
// `graceSeconds`) is under way.
void reportServiceStopping(int graceSeconds);

}  // namespace os
