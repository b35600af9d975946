// One accepted connection: its socket, its fixed receive buffer and the time of its last activity,
// and the connection step that reads, answers a complete request and tells the server to close.
// The record belongs to its connection from acceptance to closing; the Server owns the records and
// does the closing. Thread: the loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "http/request_parser.h"
#include "http/trusted_header.h"
#include "os/sockets.h"

struct ConnectionCounters;
class RequestHandler;

// How long a response may take to hand to a peer that does not read: the send gives up when the
// socket takes no byte for kSendStallMilliseconds, or after kSendTotalMilliseconds in all.
inline constexpr int kSendStallMilliseconds = 1000;
inline constexpr int kSendTotalMilliseconds = 3000;

// Sends all bytes without blocking and without a signal for a closed peer, waiting for room within
// the two limits.
// Returns true when every byte was handed to the socket.
bool sendWithin(os::Socket socket, std::string_view bytes, int stallMilliseconds, int totalMilliseconds);

class Client {
public:
    enum class Step {
        KeepReading,  // the request is not complete yet
        Close,        // answered, failed or closed by the peer: the server closes the connection
    };

    // Starts the record for a newly accepted socket; `peer` is the address accept reported, or
    // null to ask the socket when the request is answered. A connection from a trusted proxy names
    // its client in the one header kind `trustedHeader` (None for every other connection).
    void open(os::Socket socket, unsigned now, const sockaddr_storage* peer = nullptr,
              TrustedHeader trustedHeader = TrustedHeader::None);
    // Forgets the connection: zero buffer, no bytes held, no socket. Does not close the socket.
    void empty();

    // The connection step for a socket reported readable: receive, and once the request is
    // complete, parse it, let the handler (when there is one) answer, and send the answer.
    // `counters` is handed to the handler with the request.
    Step onReadable(RequestHandler* handler, const ConnectionCounters* counters = nullptr);

    os::Socket connectionSocket = os::kNoSocket;
    std::array<char, kRequestCapacity> buffer{};
    std::int32_t fill = 0;          // bytes held in buffer
    std::uint32_t lastActivity = 0;  // seconds since start: acceptance or last receive that worked
    sockaddr_storage peer{};         // ss_family 0 until known
    TrustedHeader trustedHeader = TrustedHeader::None;

    std::string_view received() const { return std::string_view(buffer.data(), static_cast<std::size_t>(fill)); }
};
