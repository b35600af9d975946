// The daily log and the fatal-error report, used by every unit of the tracker.
// Log::write appends one time-stamped line to log/%Y-%m-%d.log (log\ on Windows) and echoes it to the
// console unless in service mode, and may remove daily files past a retention; Log::fatal reports, runs the fatal hook its owner set and ends the
// process with status 1.
// Thread: write() from any thread, each line whole; fatal() from the loop thread.
#pragma once

#include "os/printf_format.h"

namespace Log {

// Returns true when the line reached the file. Messages are cut at 1023 characters.
bool write(const char* format, ...) VOSSA_PRINTF_FORMAT(1, 2);

// Never returns: the process ends with exit status 1.
[[noreturn]] void fatal(const char* format, ...) VOSSA_PRINTF_FORMAT(1, 2);

// Keeps the daily files of the last `days` days, today counted: at the next line and at each day
// change, older daily files are removed and each removal logged. 0 (the start) keeps every file.
void keepDays(int days);

// Run by fatal after the report, before the process ends: the run modes close their server with it,
// which this unit does not know. Null (the start) runs nothing.
void setFatalHook(void (*hook)());

}  // namespace Log
