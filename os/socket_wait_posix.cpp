#include <poll.h>

#include "os/socket_wait.h"

namespace os {

bool SocketWait::wait(int milliseconds) {
    pollfd polled[kCapacity];
    for (std::size_t i = 0; i < count_; ++i) {
        polled[i] = pollfd{sockets_[i], POLLIN, 0};
        ready_[i] = false;
    }
    if (poll(polled, count_, milliseconds) <= 0) return false;
    for (std::size_t i = 0; i < count_; ++i) ready_[i] = polled[i].revents != 0;
    return true;
}

int waitWritable(Socket socket, int milliseconds) {
    pollfd writable{socket, POLLOUT, 0};
    const int ready = poll(&writable, 1, milliseconds);
    return ready > 0 ? 1 : ready;
}

}  // namespace os
