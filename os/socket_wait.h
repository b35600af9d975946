// The loop's readiness wait: which sockets of a small table have something to read (or, for those
// added as writers, room to send), waiting until one has or a time-out passes. POSIX: poll;
// Windows: select over sets that hold the whole table.
// Thread: the loop thread; one wait at a time per object.
#pragma once

#include <array>
#include <cstddef>

#include "os/sockets.h"

namespace os {

class SocketWait {
public:
    // The two listening sockets (IPv4, IPv6), the two UDP sockets, the stop wake and the 63 client
    // connections.
    static constexpr std::size_t kCapacity = 68;

    void clear() { count_ = 0; }
    // Adds a socket to the next wait and returns its position; false when the table is full.
    bool add(Socket socket, std::size_t& position);
    // Adds a socket whose readiness is room to send rather than bytes to read.
    bool addWritable(Socket socket, std::size_t& position);
    std::size_t size() const { return count_; }

    // Waits until a socket of the table can be read or written as it was added (or has ended or
    // failed), at most `milliseconds` (negative: no limit). False when none became ready.
    bool wait(int milliseconds);
    // After wait: the socket at `position` can be read (or written) without waiting.
    bool ready(std::size_t position) const { return position < count_ && ready_[position]; }

private:
    std::array<Socket, kCapacity> sockets_{};
    std::array<bool, kCapacity> writer_{};
    std::array<bool, kCapacity> ready_{};
    std::size_t count_ = 0;
};

}  // namespace os
