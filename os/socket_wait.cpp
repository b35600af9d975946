#include "os/socket_wait.h"

namespace os {

bool SocketWait::add(Socket socket, std::size_t& position) {
    if (count_ == kCapacity) return false;
    position = count_;
    sockets_[count_] = socket;
    ready_[count_] = false;
    ++count_;
    return true;
}

}  // namespace os
