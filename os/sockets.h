// The system's socket library behind one set of names: its start-up and release, the socket handle,
// opening, closing, sends that raise no signal, the last error, and the text forms of addresses.
// POSIX: BSD sockets (start-up and release do nothing); Windows: Winsock 2.
// Thread: any; start-up and release from the loop thread.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>

namespace os {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// Starts the socket library (Winsock version 2.0); false with lastSocketError() set on failure.
bool startSockets();
// Releases the socket library, which closes every socket still open.
void releaseSockets();

// The error code of the last failed socket call (errno, WSAGetLastError()).
int lastSocketError();
// The call found nothing to do without waiting (no connection, no data, no room).
bool isWouldBlock(int error);
// The call was interrupted by a signal and may simply be made again.
bool isInterrupted(int error);

// A stream socket that does not block and is not inherited by child processes; kNoSocket on failure.
Socket openStreamSocket(int family, int protocol);
// Options of a listening socket: a restart may bind again while old connections linger (POSIX);
// `ipv6Only` keeps an IPv6 socket off IPv4, so both may listen on one port.
void prepareListener(Socket listener, bool ipv6Only);
// Asks the system to hand over a connection only once its first bytes arrived, or after about
// `seconds`; false where the system cannot (Windows) or refused.
bool deferAccept(Socket listener, int seconds);
// Accepts one connection, not inherited by child processes; kNoSocket when none (lastSocketError()).
Socket acceptConnection(Socket listener, sockaddr_storage& peer, socklen_t& peerLength);
// The address of the socket's peer; false when the socket cannot tell.
bool peerAddress(Socket socket, sockaddr_storage& peer);
void closeSocket(Socket socket);

// Bytes read from a socket without waiting: a count, 0 at the peer's end, -1 on error
// (isWouldBlock when nothing has arrived).
long long receiveNow(Socket socket, char* buffer, std::size_t size);
// Hands what fits to the socket without waiting and without a signal for a closed peer: a count
// (0 only for an empty send) or -1 (lastSocketError(), isWouldBlock when there is no room).
long long sendNow(Socket socket, const char* bytes, std::size_t size);

// The classic IPv4 address text: dotted, shortened ("127.1"), octal or hexadecimal parts; anything
// after a blank is ignored. False when the text is not one.
bool parseClassicIpv4(const char* text, in_addr& address);
// An address of `family` (AF_INET: exactly four decimal parts; AF_INET6) from text into `bytes`.
bool parseAddress(int family, const char* text, void* bytes);
// The standard text of an address of `family` into `text` (size at least INET6_ADDRSTRLEN);
// false (text empty) for an unknown family.
bool addressText(int family, const void* bytes, char* text, std::size_t size);

}  // namespace os
