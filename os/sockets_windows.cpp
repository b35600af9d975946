#include "os/sockets.h"

#include <cstdint>

#include "os/classic_ipv4.h"

namespace os {

bool startSockets() {
    WSADATA data;
    const int result = WSAStartup(MAKEWORD(2, 0), &data);
    if (result != 0) WSASetLastError(result);
    return result == 0;
}

void releaseSockets() { WSACleanup(); }

int lastSocketError() { return WSAGetLastError(); }

bool isWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

bool isInterrupted(int error) { return error == WSAEINTR; }

namespace {

// Every socket of the tracker is non-blocking: Winsock has no per-call "do not wait" for sends, and
// an accepted socket takes the mode of its listening socket.
bool makeNonBlocking(Socket socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

void keepFromChildren(Socket socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Socket openStreamSocket(int family, int protocol) {
    const Socket made = WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) return kNoSocket;
    if (!makeNonBlocking(made)) {
        const int error = WSAGetLastError();
        closesocket(made);
        WSASetLastError(error);
        return kNoSocket;
    }
    return made;
}

// No SO_REUSEADDR here: on Windows it would let a second program bind a port already in use,
// which must fail instead.
void prepareListener(Socket listener, bool ipv6Only) {
    if (!ipv6Only) return;
    const DWORD on = 1;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool deferAccept(Socket, int) { return false; }

Socket acceptConnection(Socket listener, sockaddr_storage& peer, socklen_t& peerLength) {
    const Socket connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (connection != INVALID_SOCKET) {
        keepFromChildren(connection);
        makeNonBlocking(connection);
    }
    return connection;
}

bool peerAddress(Socket socket, sockaddr_storage& peer) {
    int length = sizeof peer;
    return getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

void closeSocket(Socket socket) { closesocket(socket); }

namespace {

int clampedSize(std::size_t size) { return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size); }

}  // namespace

// Accepted sockets take the listening socket's non-blocking mode, so a plain receive does not wait.
long long receiveNow(Socket socket, char* buffer, std::size_t size) {
    const int count = recv(socket, buffer, clampedSize(size), 0);
    return count == SOCKET_ERROR ? -1 : count;
}

long long sendNow(Socket socket, const char* bytes, std::size_t size) {
    const int count = send(socket, bytes, clampedSize(size), 0);
    return count == SOCKET_ERROR ? -1 : count;
}

// Winsock's inet_addr cannot tell 255.255.255.255 from a failure and reads blanks its own way.
bool parseClassicIpv4(const char* text, in_addr& address) {
    std::uint32_t value = 0;
    if (!readClassicIpv4(text, value)) return false;
    address.s_addr = htonl(value);
    return true;
}

bool parseAddress(int family, const char* text, void* bytes) { return inet_pton(family, text, bytes) == 1; }

bool addressText(int family, const void* bytes, char* text, std::size_t size) {
    if (size > 0) text[0] = '\0';
    if (family != AF_INET && family != AF_INET6) return false;
    return inet_ntop(family, const_cast<void*>(bytes), text, size) != nullptr;
}

}  // namespace os
