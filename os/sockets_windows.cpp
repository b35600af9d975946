#include "os/sockets.h"

#include <cstdint>
#include <cstring>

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

long long receiveSome(Socket socket, char* buffer, std::size_t size) {
    const int count = recv(socket, buffer, clampedSize(size), 0);
    return count == SOCKET_ERROR ? -1 : count;
}

long long receiveNow(Socket socket, char* buffer, std::size_t size) { return receiveSome(socket, buffer, size); }

long long sendNow(Socket socket, const char* bytes, std::size_t size) {
    const int count = send(socket, bytes, clampedSize(size), 0);
    return count == SOCKET_ERROR ? -1 : count;
}

namespace {

// One part of a classic address: decimal, octal after a leading 0, hexadecimal after 0x.
bool parsePart(const char*& at, std::uint32_t& value) {
    unsigned base = 10;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        base = 16;
        at += 2;
    } else if (at[0] == '0') {
        base = 8;
    }
    const char* start = at;
    std::uint64_t number = 0;
    for (;; ++at) {
        const char c = *at;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        if (digit >= base) return false;
        number = number * base + digit;
        if (number > 0xffffffffu) return false;
    }
    // "0x" alone is no number; a lone "0" is (octal zero).
    if (at == start && base == 16) return false;
    if (at == start && base == 10) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Winsock's inet_addr cannot tell 255.255.255.255 from a failure, so the classic form is read here,
// as the C libraries of other systems read it.
bool parseClassicIpv4(const char* text, in_addr& address) {
    std::uint32_t parts[4] = {};
    int count = 0;
    const char* at = text;
    for (;;) {
        if (count == 4 || !parsePart(at, parts[count])) return false;
        ++count;
        if (*at != '.') break;
        ++at;
    }
    if (*at != '\0' && !isBlank(*at)) return false;
    std::uint32_t value = 0;
    switch (count) {
        case 1:
            value = parts[0];
            break;
        case 2:
            if (parts[0] > 0xff || parts[1] > 0xffffff) return false;
            value = parts[0] << 24 | parts[1];
            break;
        case 3:
            if (parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xffff) return false;
            value = parts[0] << 24 | parts[1] << 16 | parts[2];
            break;
        default:
            if (parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xff || parts[3] > 0xff) return false;
            value = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
            break;
    }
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
