#include "os/socket_wait.h"

namespace os {

namespace {

// Winsock's fd_set is a count and an array of sockets, sized by FD_SETSIZE (64 by default); select
// reads as many entries as the count says, so a set with room for the whole table is made here.
struct SocketSet {
    u_int fd_count;
    SOCKET fd_array[SocketWait::kCapacity];
};

fd_set* asFdSet(SocketSet& set) { return reinterpret_cast<fd_set*>(&set); }

timeval timeoutOf(int milliseconds) {
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    return timeout;
}

}  // namespace

bool SocketWait::wait(int milliseconds) {
    SocketSet readable{};
    readable.fd_count = static_cast<u_int>(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        readable.fd_array[i] = sockets_[i];
        ready_[i] = false;
    }
    // select with no socket at all fails at once instead of waiting.
    if (count_ == 0) {
        if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
        return false;
    }
    timeval timeout = timeoutOf(milliseconds);
    if (select(0, asFdSet(readable), nullptr, nullptr, milliseconds < 0 ? nullptr : &timeout) <= 0) return false;
    // On return the set holds the readable sockets; ready_ keeps the table's order.
    for (u_int r = 0; r < readable.fd_count; ++r) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (sockets_[i] == readable.fd_array[r]) ready_[i] = true;
        }
    }
    return true;
}

int waitWritable(Socket socket, int milliseconds) {
    SocketSet writable{};
    writable.fd_count = 1;
    writable.fd_array[0] = socket;
    timeval timeout = timeoutOf(milliseconds);
    const int ready = select(0, nullptr, asFdSet(writable), nullptr, milliseconds < 0 ? nullptr : &timeout);
    if (ready == SOCKET_ERROR) return -1;
    return ready > 0 ? 1 : 0;
}

}  // namespace os
