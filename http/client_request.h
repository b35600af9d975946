// Where a connection's request starts and whose it is, read in one pass over the bytes received so
// far: the PROXY header (when that is the trusted proxy's kind), the request line, then the header
// lines (when a forwarded header line is the kind). An untrusted connection (kind None) has only
// the request line, and the address is the connection's. Pure function. Thread: any.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/net_address.h"
#include "http/trusted_header.h"

struct ClientRequest {
    enum class Status {
        NeedMore,  // wait for more bytes
        Complete,  // answer the request at `start` for `address`
        Refused,   // close without an answer: the header the proxy must send is missing or broken,
                   // or it did not end within the buffer
    };
    Status status = Status::NeedMore;
    std::size_t start = 0;  // where the request text begins in the received bytes
    NetAddress address;
};

// `received` holds at most kRequestCapacity bytes. Once it is full, a request that needs only its
// request line is answered as it stands; one whose PROXY header or header block has not ended by
// then is refused, so no address is ever read from a cut block.
ClientRequest readClientRequest(std::string_view received, TrustedHeader kind, const NetAddress& connection);
