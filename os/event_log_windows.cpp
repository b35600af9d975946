#include <windows.h>

#include "os/event_log.h"

namespace os {

// RegisterEventSource with no server name (the local computer); when it fails nothing is reported.
void reportInformation(const char* source, const char* message) {
    HANDLE eventSource = RegisterEventSourceA(nullptr, source);
    if (eventSource == nullptr) return;
    const char* strings[] = {message};
    ReportEventA(eventSource, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(eventSource);
}

}  // namespace os
