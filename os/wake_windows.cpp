#include <atomic>
#include <cerrno>

#include "os/wake.h"

namespace os {

namespace {

std::atomic<Socket> wakeSocket{kNoSocket};

// A UDP socket bound to a free loopback port and connected to itself: a datagram it sends to itself
// makes it readable, which select sees like any client socket.
Socket makeSelfConnectedSocket() {
    if (!startSockets()) return kNoSocket;
    const Socket made = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) return kNoSocket;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    u_long on = 1;
    const bool ready = bind(made, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
                       getsockname(made, reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
                       connect(made, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
                       ioctlsocket(made, FIONBIO, &on) == 0;
    if (!ready) {
        closesocket(made);
        return kNoSocket;
    }
    return made;
}

}  // namespace

// Made before main, as on the other platforms; the socket library it starts stays started.
[[maybe_unused]] static const Socket wakeSocketAtStart = wakeHandle();

Socket wakeHandle() {
    Socket socket = wakeSocket.load();
    if (socket != kNoSocket) return socket;
    const Socket made = makeSelfConnectedSocket();
    Socket expected = kNoSocket;
    if (!wakeSocket.compare_exchange_strong(expected, made)) {
        if (made != kNoSocket) closesocket(made);
        return expected;
    }
    return made;
}

void raiseWake() {
    const int savedErrno = errno;
    const int savedError = WSAGetLastError();
    const Socket socket = wakeHandle();
    if (socket != kNoSocket) {
        const char one = 1;
        send(socket, &one, 1, 0);
    }
    WSASetLastError(savedError);
    errno = savedErrno;
}

void drainWake() {
    const Socket socket = wakeHandle();
    if (socket == kNoSocket) return;
    char scratch[64];
    for (int round = 0; round < 64; ++round) {
        if (recv(socket, scratch, sizeof scratch, 0) <= 0) return;
    }
}

}  // namespace os
