/*
 * Opens the datagram socket with Winsock and reads and sends bursts one datagram at a time. The
 * socket is made non-blocking when it is opened, and the read loop depends on that: it ends when a
 * read reports an error because nothing more is waiting. Each function fills the caller's entries
 * directly.
 */
#include <mswsock.h>

#include "os/datagrams.h"

// Older mingw headers lack the control code that stops reset reports on a datagram socket.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace os {

Socket openDatagramSocket(const sockaddr* address, socklen_t length, bool ipv6Only) {
    const Socket made =
        WSASocketW(address->sa_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) return kNoSocket;
    u_long nonBlocking = 1;
    const DWORD on = 1;
    if (ipv6Only) setsockopt(made, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    // Without this, an ICMP "port unreachable" for an earlier answer makes the next read fail with
    // WSAECONNRESET, as if the socket had broken.
    BOOL noReset = FALSE;
    DWORD unused = 0;
    WSAIoctl(made, SIO_UDP_CONNRESET, &noReset, sizeof noReset, nullptr, 0, &unused, nullptr, nullptr);
    if (ioctlsocket(made, FIONBIO, &nonBlocking) != 0 || bind(made, address, length) != 0) {
        // closesocket may replace the last error, so the reason for the failure is kept and set
        // again.
        const int error = WSAGetLastError();
        closesocket(made);
        WSASetLastError(error);
        return kNoSocket;
    }
    return made;
}

int askReceiveBuffer(Socket socket, int bytes) {
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    int granted = 0;
    int length = sizeof granted;
    // The granted size is reported as Winsock gives it, without halving.
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) != 0) return 0;
    return granted;
}

// Winsock has no call for several datagrams: read them one by one while any waits.
std::size_t receiveDatagrams(Socket socket, ReceivedDatagram* datagrams, std::size_t capacity) {
    std::size_t count = 0;
    while (count < capacity) {
        ReceivedDatagram& datagram = datagrams[count];
        // recvfrom overwrites this with the length used, so it is set to the full room again for
        // each datagram.
        int senderLength = sizeof datagram.sender;
        const int received = recvfrom(socket, datagram.bytes, sizeof datagram.bytes, 0,
                                      reinterpret_cast<sockaddr*>(&datagram.sender), &senderLength);
        if (received == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            // The datagram was longer than its room: the buffer is full and the rest is lost. It
            // still takes an entry, marked truncated, so that the caller can tell it from a whole
            // one.
            if (error == WSAEMSGSIZE) {
                datagram.size = sizeof datagram.bytes;
                datagram.truncated = true;
                datagram.senderLength = senderLength;
                ++count;
                continue;
            }
            // A reset report concerns an earlier send and brings no datagram, so the same entry is
            // used for the next read.
            if (error == WSAECONNRESET) continue;
            // Usually nothing more is waiting; on other errors too, the datagrams read so far are
            // still returned.
            break;
        }
        datagram.size = static_cast<std::size_t>(received);
        datagram.truncated = false;
        datagram.senderLength = senderLength;
        ++count;
    }
    return count;
}

void sendDatagramsNow(Socket socket, OutgoingDatagram* datagrams, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        OutgoingDatagram& datagram = datagrams[i];
        const int sent = sendto(socket, datagram.bytes, static_cast<int>(datagram.size), 0,
                                reinterpret_cast<const sockaddr*>(datagram.to), datagram.toLength);
        // A failed sendto returns -1, which does not match the size, so the entry is marked not
        // sent and the loop goes on.
        datagram.sent = sent == static_cast<int>(datagram.size);
    }
}

}  // namespace os
