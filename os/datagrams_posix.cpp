/*
 * Opens the datagram socket and moves whole bursts through it with recvmmsg and sendmmsg. Both
 * burst functions build arrays of headers on the stack that point straight into the caller's
 * datagrams, so no payload is copied in between. After the call, sizes, flags and results are
 * carried from the headers back to the caller's entries.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "os/datagrams.h"

namespace os {

Socket openDatagramSocket(const sockaddr* address, socklen_t length, bool ipv6Only) {
    const Socket made = socket(address->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (made == kNoSocket) return kNoSocket;
    const int on = 1;
    if (ipv6Only) setsockopt(made, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(made, address, length) != 0) {
        // close may change errno, so the reason bind failed is kept for the caller.
        const int error = errno;
        close(made);
        errno = error;
        return kNoSocket;
    }
    return made;
}

int askReceiveBuffer(Socket socket, int bytes) {
#ifdef SO_RCVBUFFORCE
    // Past net.core.rmem_max only for a process that may raise it (CAP_NET_ADMIN); else the cap holds.
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
#else
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
#endif
    // The size is read back because the system may have set less than was asked for.
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return 0;
#ifdef __linux__
    // Linux doubles what it grants, for its own bookkeeping, and reports the doubled figure.
    granted /= 2;
#endif
    return granted;
}

std::size_t receiveDatagrams(Socket socket, ReceivedDatagram* datagrams, std::size_t capacity) {
    // The arrays below hold kBurstDatagrams entries; a larger capacity would write past them.
    if (capacity > kBurstDatagrams) capacity = kBurstDatagrams;
    mmsghdr headers[kBurstDatagrams]{};
    iovec parts[kBurstDatagrams]{};
    for (std::size_t i = 0; i < capacity; ++i) {
        parts[i].iov_base = datagrams[i].bytes;
        parts[i].iov_len = sizeof datagrams[i].bytes;
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &datagrams[i].sender;
        // Goes in as the room for the address and comes back as the length used.
        headers[i].msg_hdr.msg_namelen = sizeof datagrams[i].sender;
    }
    // MSG_DONTWAIT makes the call return with what is there instead of waiting for a full burst.
    int received = recvmmsg(socket, headers, static_cast<unsigned>(capacity), MSG_DONTWAIT, nullptr);
    while (received < 0 && errno == EINTR) {
        received = recvmmsg(socket, headers, static_cast<unsigned>(capacity), MSG_DONTWAIT, nullptr);
    }
    if (received <= 0) return 0;
    for (int i = 0; i < received; ++i) {
        datagrams[i].size = headers[i].msg_len;
        // The kernel sets MSG_TRUNC when the datagram was longer than its room and the rest was
        // discarded.
        datagrams[i].truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        datagrams[i].senderLength = headers[i].msg_hdr.msg_namelen;
    }
    return static_cast<std::size_t>(received);
}

void sendDatagramsNow(Socket socket, OutgoingDatagram* datagrams, std::size_t count) {
    if (count > kBurstDatagrams) count = kBurstDatagrams;
    mmsghdr headers[kBurstDatagrams]{};
    iovec parts[kBurstDatagrams]{};
    for (std::size_t i = 0; i < count; ++i) {
        parts[i].iov_base = const_cast<char*>(datagrams[i].bytes);
        parts[i].iov_len = datagrams[i].size;
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(datagrams[i].to);
        headers[i].msg_hdr.msg_namelen = datagrams[i].toLength;
        // Cleared up front, so that a datagram skipped below stays marked not sent.
        datagrams[i].sent = false;
    }
    // sendmmsg stops at the first datagram it cannot send: that one is dropped and the rest go on.
    std::size_t next = 0;
    while (next < count) {
        const int sent = sendmmsg(socket, headers + next, static_cast<unsigned>(count - next), MSG_DONTWAIT | MSG_NOSIGNAL);
        // Nothing was sent, so the same datagram is tried again.
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            ++next;
            continue;
        }
        // sent may be less than asked for. With 5 datagrams and 2 sent, next becomes 2 and the
        // following call starts at the third; if that one fails, next moves to 3 and the last two
        // still go.
        for (int i = 0; i < sent; ++i, ++next) datagrams[next].sent = headers[next].msg_len == datagrams[next].size;
    }
}

}  // namespace os
