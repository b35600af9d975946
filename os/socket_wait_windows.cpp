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
    SocketSet writable{};
    for (std::size_t i = 0; i < count_; ++i) {
        SocketSet& set = writer_[i] ? writable : readable;
        set.fd_array[set.fd_count++] = sockets_[i];
        ready_[i] = false;
    }
    // select with no socket at all fails at once instead of waiting.
    if (count_ == 0) {
        if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
        return false;
    }
    // A connection whose send failed is reported in the error set; the next send sees the failure.
    SocketSet failed = writable;
    timeval timeout = timeoutOf(milliseconds);
    timeval* limit = milliseconds < 0 ? nullptr : &timeout;
    if (select(0, asFdSet(readable), asFdSet(writable), asFdSet(failed), limit) <= 0) return false;
    // On return the sets hold the ready sockets; ready_ keeps the table's order.
    const auto mark = [this](const SocketSet& set, bool writers) {
        for (u_int r = 0; r < set.fd_count; ++r) {
            for (std::size_t i = 0; i < count_; ++i) {
                if (writer_[i] == writers && sockets_[i] == set.fd_array[r]) ready_[i] = true;
            }
        }
    };
    mark(readable, false);
    mark(writable, true);
    mark(failed, true);
    return true;
}

}  // namespace os
