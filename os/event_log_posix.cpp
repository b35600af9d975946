/*
 * Writes each message to syslog through "%s", so that percent signs stay plain text.
 */
#include <syslog.h>

#include "os/event_log.h"

namespace os {

void reportInformation(const char* source, const char* message) {
    openlog(source, LOG_PID, LOG_DAEMON);
    syslog(LOG_INFO, "%s", message);
    closelog();
}

}  // namespace os
