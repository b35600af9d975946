// One accepted connection: its socket, its fixed receive buffer, the time of its last activity and
// the part of its answer the socket has not taken yet; the connection step that reads and answers a
// complete request, and the send step that hands the rest of the answer over as the socket drains.
// The record belongs to its connection from acceptance to closing; the Server owns the records and
// does the closing. Thread: the loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_parser.h"
#include "http/trusted_header.h"
#include "os/sockets.h"

struct ConnectionCounters;
class RequestHandler;

// How long an answer may take to hand to a peer that does not read: the connection is closed when
// its socket takes no byte for kSendStallMilliseconds, or after kSendTotalMilliseconds in all.
inline constexpr int kSendStallMilliseconds = 1000;
inline constexpr int kSendTotalMilliseconds = 3000;

// Milliseconds of a clock that only moves forward, the unit of the send deadlines.
long long monotonicMilliseconds();

class Client {
public:
    enum class Step {
        KeepReading,  // the request is not complete yet
        Sending,      // answered; the socket has not taken the whole answer yet
        Close,        // answered, failed or closed by the peer: the server closes the connection
    };

    // Starts the record for a newly accepted socket; `peer` is the address accept reported, or
    // null to ask the socket when the request is answered. A connection from a trusted proxy names
    // its client in the one header kind `trustedHeader` (None for every other connection).
    void open(os::Socket socket, unsigned now, const sockaddr_storage* peer = nullptr,
              TrustedHeader trustedHeader = TrustedHeader::None);
    // Forgets the connection: zero buffer, no bytes held, no socket. Does not close the socket.
    void empty();

    // The connection step for a socket reported readable or just accepted: receive what has
    // arrived (nothing yet: KeepReading), and once the request is complete, parse it, let the
    // handler (when there is one) answer, and send what the socket takes at once; the rest stays
    // with the connection (Sending). `counters` is handed to the handler with the request; `now`
    // is monotonicMilliseconds(), where the send deadlines start.
    Step onReadable(RequestHandler* handler, const ConnectionCounters* counters, long long now);
    // The send step for a Sending connection whose socket has room: Sending while bytes are left,
    // Close once all went (or the send failed).
    Step onWritable(long long now);

    bool sending() const { return sent_ < answer_.size(); }
    // Answer bytes the socket has not taken yet.
    std::size_t unsent() const { return answer_.size() - sent_; }
    // When a Sending connection is closed: no byte taken for kSendStallMilliseconds, or
    // kSendTotalMilliseconds after the answer was made, whichever comes first.
    long long sendDeadline() const;

    os::Socket connectionSocket = os::kNoSocket;
    std::array<char, kRequestCapacity> buffer{};
    std::int32_t fill = 0;          // bytes held in buffer
    std::uint32_t lastActivity = 0;  // seconds since start: acceptance, or last receive or send that worked
    sockaddr_storage peer{};         // ss_family 0 until known
    TrustedHeader trustedHeader = TrustedHeader::None;

    std::string_view received() const { return std::string_view(buffer.data(), static_cast<std::size_t>(fill)); }

private:
    // Sends what the socket takes now; Close on a failure or once every byte went.
    Step sendPending(long long now);

    std::string answer_;
    std::size_t sent_ = 0;
    long long answeredAt_ = 0;    // monotonic milliseconds
    long long lastProgress_ = 0;  // monotonic milliseconds: the answer, or the last send that took bytes
    // The peer sent nothing past the request's header block, so there is nothing to drop at the close.
    bool endedWithHeaderBlock_ = false;
};
