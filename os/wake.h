// The wake-up of the loop's readiness wait from elsewhere: a handle the wait watches, which becomes
// readable when raised. POSIX: an eventfd; Windows: a loopback UDP socket that sends to itself.
// Thread: raiseWake() from any thread (and from a POSIX signal handler); the rest from the loop thread.
#pragma once

#include "os/sockets.h"

namespace os {

// The handle, made once on first use (before main, so that raising never has to make it);
// kNoSocket when the system refused.
Socket wakeHandle();
// Makes the handle readable. Keeps errno.
void raiseWake();
// Empties the handle after the wait has seen it readable.
void drainWake();

}  // namespace os
