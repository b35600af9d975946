/*
 * Waits with poll over an array built from the table at each call, index for index.
 */
#include <poll.h>

#include "os/socket_wait.h"

namespace os {

bool SocketWait::wait(int milliseconds) {
    pollfd polled[kCapacity];
    for (std::size_t i = 0; i < count_; ++i) {
        polled[i] = pollfd{sockets_[i], static_cast<short>(writer_[i] ? POLLOUT : POLLIN), 0};
        ready_[i] = false;
    }
    if (poll(polled, count_, milliseconds) <= 0) return false;
    // Hang-ups and errors count too: poll reports them without being asked.
    for (std::size_t i = 0; i < count_; ++i) ready_[i] = polled[i].revents != 0;
    return true;
}

}  // namespace os
