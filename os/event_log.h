// The system's event log: one information entry under a source name, written without waiting.
// Windows: an event under an event source; POSIX: the system log with the source as its identity.
#pragma once

namespace os {

void reportInformation(const char* source, const char* message);

}  // namespace os
