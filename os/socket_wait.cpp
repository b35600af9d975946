/*
 * Fills the table that wait() reads: parallel arrays share one index, which the caller keeps as
 * the socket's position until clear().
 */
#include "os/socket_wait.h"

namespace os {

bool SocketWait::add(Socket socket, std::size_t& position) {
    if (count_ == kCapacity) return false;
    position = count_;
    sockets_[count_] = socket;
    writer_[count_] = false;
    ready_[count_] = false;
    ++count_;
    return true;
}

bool SocketWait::addWritable(Socket socket, std::size_t& position) {
    if (!add(socket, position)) return false;
    writer_[position] = true;
    return true;
}

}  // namespace os
