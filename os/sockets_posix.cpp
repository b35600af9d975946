/*
 * Maps the common socket names onto POSIX and Linux calls, leaving failure codes in errno for
 * lastSocketError(). Sockets opened here do not block but accepted ones do, so receives and sends
 * ask not to wait on each call.
 */
#include <cerrno>
#include <netinet/tcp.h>
#include <unistd.h>

#include "os/sockets.h"

namespace os {

bool startSockets() { return true; }

void releaseSockets() {}

int lastSocketError() { return errno; }

// POSIX allows the two codes to differ, so both are tested.
bool isWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool isInterrupted(int error) { return error == EINTR; }

Socket openStreamSocket(int family, int protocol) {
    // Setting the flags in the creating call leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void prepareListener(Socket listener, bool ipv6Only) {
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6Only) setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
}

bool deferAccept(Socket listener, int seconds) {
    return setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

// Accepted sockets block; the sends and the reads that must not wait say so per call.
Socket acceptConnection(Socket listener, sockaddr_storage& peer, socklen_t& peerLength) {
    return accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
}

bool peerAddress(Socket socket, sockaddr_storage& peer) {
    socklen_t length = sizeof peer;
    return getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

void closeSocket(Socket socket) { close(socket); }

long long receiveNow(Socket socket, char* buffer, std::size_t size) {
    return recv(socket, buffer, size, MSG_DONTWAIT);
}

long long sendNow(Socket socket, const char* bytes, std::size_t size) {
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which ends the process by default;
    // with it the call returns -1.
    return send(socket, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool parseClassicIpv4(const char* text, in_addr& address) { return inet_aton(text, &address) != 0; }

// inet_pton gives 0 for malformed text and -1 for an unknown family; both become false.
bool parseAddress(int family, const char* text, void* bytes) { return inet_pton(family, text, bytes) == 1; }

bool addressText(int family, const void* bytes, char* text, std::size_t size) {
    // Emptied first, so that a failed conversion leaves an empty string.
    if (size > 0) text[0] = '\0';
    return inet_ntop(family, bytes, text, static_cast<socklen_t>(size)) != nullptr;
}

}  // namespace os
