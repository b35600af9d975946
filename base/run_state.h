// Process-wide run state: the loop flag, the mode flags and the seconds-since-start clock that every
// timer of the tracker counts in.
// Thread: everything here belongs to the loop thread, except `running` and requestStop(), which the
// service control thread may use.
#pragma once

#include <atomic>
#include <ctime>

#include "os/sockets.h"

extern std::atomic<int> running;         // the loop runs while non-zero
extern bool serviceMode;                 // true while running as a service
extern bool verboseLog;                  // turns the optional log lines on
extern std::time_t startTime;            // origin of secondsSinceStart()

// Whole seconds since startTime, read from the calendar clock (or the test clock).
unsigned secondsSinceStart();

// The calendar clock: time(nullptr), or the function set by setClockForTesting.
std::time_t currentTime();

// Replaces the calendar clock (null restores the real one), so tests can move time without sleeping.
void setClockForTesting(std::time_t (*clock)());

// Clears `running` and wakes the loop's wait at once. Safe from any thread and from a signal handler.
void requestStop();

// A handle that becomes readable when requestStop() has been called; the loop's wait watches it.
os::Socket stopWakeDescriptor();

// Empties the stop descriptor, for the loop owner after it has seen it readable.
void drainStopWake();

