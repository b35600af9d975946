// Datagram sockets for the UDP front: opening one that never blocks, its receive buffer, reading a
// burst of datagrams in one call where the system offers it (recvmmsg), and sending the answers to
// a burst without waiting, also in one call where it can (sendmmsg).
// POSIX: BSD sockets; Windows: Winsock 2, one datagram per call. Thread: the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/sockets.h"

namespace os {

// A datagram socket that does not block and is not inherited by child processes, bound to
// `address`; `ipv6Only` keeps an IPv6 socket off IPv4 so both may use one port. kNoSocket on failure
// (lastSocketError()).
Socket openDatagramSocket(const sockaddr* address, socklen_t length, bool ipv6Only);

// Asks the system for a receive buffer of `bytes`, so that a burst of datagrams waits there while
// the loop is busy, and returns how many of them it granted (the system may cap the request).
int askReceiveBuffer(Socket socket, int bytes);

// Room for one burst: `count` datagrams of at most kDatagramRoom bytes each, with their senders.
// A datagram longer than the room is marked truncated, never read in part as if whole.
inline constexpr std::size_t kDatagramRoom = 2048;
inline constexpr std::size_t kBurstDatagrams = 32;

struct ReceivedDatagram {
    char bytes[kDatagramRoom];
    std::size_t size = 0;
    bool truncated = false;
    sockaddr_storage sender{};
    socklen_t senderLength = 0;
};

// Reads up to `capacity` datagrams that have already arrived, without waiting; returns how many
// (0 when none was waiting or the read failed).
std::size_t receiveDatagrams(Socket socket, ReceivedDatagram* datagrams, std::size_t capacity);

struct OutgoingDatagram {
    const char* bytes = nullptr;
    std::size_t size = 0;
    const sockaddr_storage* to = nullptr;
    socklen_t toLength = 0;
    bool sent = false;
};

// Sends the datagrams without waiting, in as few calls as the system allows (sendmmsg; one call
// each on Windows). One that the send buffer cannot take, or whose send fails, is dropped, as a
// lost datagram would be, and stays marked not sent; the others still go.
void sendDatagramsNow(Socket socket, OutgoingDatagram* datagrams, std::size_t count);

}  // namespace os
