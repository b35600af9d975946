// The clean stop of debug and service mode, after the loop has ended its last turn: the state file
// is saved and the database thread gets a bounded time to write what still waits.
// Thread: the loop thread, once the loop has ended.
#pragma once

// How long a clean stop waits for the database thread.
inline constexpr int kStopGraceSeconds = 10;

// When the database thread is still inside a database call at the end, the process ends here with
// `status`, since its connection must not be destroyed under it; otherwise it returns.
void stopTracker(int status);
