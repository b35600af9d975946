// The listening server: the listening socket, a table of at most 63 client connections, the UDP
// sockets with listen_udp, and one turn of the loop (idle sweep, wait for the next socket event, due
// timer, send deadline or stop, accepts while the table has room (with defer_accept each new
// connection's request answered at once), a burst of datagrams per UDP socket, the connection step
// for each readable client, the send step for each client whose answer waits and whose socket has
// room, the send deadlines, the handler's timed work). No step waits for one client: an answer its
// socket does not take at once waits with the connection.
// Owns the request handler and all sockets. Construction failures end the process through Log::fatal.
// Thread: the loop thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/connection_counters.h"
#include "http/net_address.h"
#include "http/request_handler.h"
#include "http/udp_front.h"
#include "os/datagrams.h"
#include "os/socket_wait.h"
#include "os/sockets.h"

// The socket table holds 64 sockets: the listening socket and at most 63 client connections.
inline constexpr std::size_t kMaxClients = 63;

// Bounds one wait, so that a step of the calendar clock delays a timer by at most this much.
inline constexpr long long kLongestWaitSeconds = 60;

// How long the loop may wait for sockets before a timer due at second `due` (seconds since
// `start`) fires: a timer fires on the first turn with secondsSinceStart() > due, that is once the
// calendar clock reaches start + due + 1. `now` is the calendar clock and `nowMilliseconds` the
// part of the current second already gone. 0 when the timer is due.
int waitMillisecondsFor(std::uint32_t due, std::time_t start, std::time_t now, long nowMilliseconds);

class Server {
public:
    // Binds and listens, then makes the handler with `makeHandler` (null: requests go unanswered),
    // so connections that arrive while it loads wait in the listen backlog.
    explicit Server(std::unique_ptr<RequestHandler> (*makeHandler)());
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void runOnce();

    // The clean stop after the last turn: the handler's stop(). False when its work could not be ended.
    bool stopHandler(std::chrono::milliseconds grace);

private:
    void sweepIdle(unsigned now);
    // Accepts one waiting connection (with defer_accept, and answers the request it brought);
    // false when none was waiting or the accept failed.
    bool acceptOne(os::Socket listener, long long now);
    // Empties the listen queue while the table has room, at most a table's worth per turn so that
    // a stream of new connections cannot hold the other sockets. With the table full, one accept
    // makes room.
    void acceptWaiting(os::Socket listener, long long now);
    // The connection step for a readable or just accepted client, then the server's part: closes
    // it, or keeps its unsent answer within the limit. True when the client stays open.
    bool serveClient(Client* client, long long now);
    // A listening socket bound to `address`; ends the process on failure.
    os::Socket openListener(const sockaddr* address, socklen_t length);
    // Closes the socket, removes the connection from the table (later ones move up) and empties
    // its record. A connection closed during a turn is also dropped from that turn's ready list.
    void closeClient(Client* client);
    // With listen_udp: binds the UDP sockets (IPv4, and IPv6 with listen_ipv6); ends the process on failure.
    void openUdp(const sockaddr_in& address, const sockaddr_in6* address6);
    // Answers the datagrams waiting on `socket`: a bounded number per turn, so that a flood of
    // datagrams delays the TCP clients by one burst at most; the rest wait for the next turn.
    void serveDatagrams(os::Socket socket);
    // Milliseconds until the earliest timer (idle sweep, handler task or send deadline) fires; 0
    // when one is due.
    int waitMilliseconds() const;
    // After a connection step: keeps a Sending client's answer within answer_buffer_limit, or
    // closes it. True when the client stays open.
    bool keepAnswer(Client* client);
    // Sends more of the waiting answers whose sockets have room, then closes the connections past
    // their send deadline.
    void serveWriters(long long now);

    std::unique_ptr<RequestHandler> handler_;
    std::int32_t port_ = 0;
    std::int32_t socketTimeout_ = 0;
    std::int32_t timeoutCheckInterval_ = 0;
    std::uint32_t nextTimeoutCheck_ = 0;  // seconds since start
    std::string bindAddress_;
    std::int32_t listenBacklog_ = 0;
    std::uint64_t answerBufferLimit_ = 0;
    // With defer_accept on, a connection comes with its request and is answered as it is accepted.
    std::int32_t deferAccept_ = 0;
    os::Socket listenSocket_ = os::kNoSocket;
    // Listens on IPv6 as well when `listen_ipv6` is on; kNoSocket otherwise.
    os::Socket listenSocket6_ = os::kNoSocket;
    // The UDP sockets with listen_udp on; kNoSocket otherwise.
    os::Socket udpSocket_ = os::kNoSocket;
    os::Socket udpSocket6_ = os::kNoSocket;
    std::unique_ptr<UdpFront> udpFront_;
    // One burst's datagrams and their answers, allocated once.
    std::unique_ptr<std::array<os::ReceivedDatagram, os::kBurstDatagrams>> datagrams_;
    std::unique_ptr<std::array<std::string, os::kBurstDatagrams>> udpAnswers_;
    // The socket library was started, so the destructor releases it.
    bool socketsStarted_ = false;
    // Connections from these addresses name their client in the one header kind trustedHeader_.
    std::vector<AddressRange> trustedProxies_;
    TrustedHeader trustedHeader_ = TrustedHeader::None;
    ConnectionCounters counters_;
    // Open client connections in order of acceptance (the listening socket is kept apart).
    std::vector<Client*> sockets_;
    // The wait's working set: the listening socket, the stop wake, the IPv6 listening socket when
    // there is one, then `sockets_` in order.
    os::SocketWait readySet_;
    // Clients reported readable (or, while Sending, writable) in this turn, in table order.
    std::vector<Client*> readyClients_;
    std::vector<Client*> writableClients_;
    // One record per possible connection, allocated once; `freeRecords_` holds the unused ones.
    std::unique_ptr<std::array<Client, kMaxClients + 1>> records_;
    std::vector<Client*> freeRecords_;
};
