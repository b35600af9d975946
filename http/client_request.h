// Where a connection's request starts and whose it is. From a trusted proxy the bytes may open with
// a PROXY protocol header, or the request's header lines may name the client (X-Forwarded-For,
// X-Real-IP); from anyone else only the request line counts and the address is the connection's.
// Pure function over the bytes received so far. Thread: any (no shared state).
#pragma once

#include <cstddef>
#include <string_view>

#include "http/net_address.h"

struct ClientRequest {
    enum class Status {
        NeedMore,  // wait for more bytes
        Complete,  // answer the request at `start` for `address`
        Refused,   // a broken PROXY header: close without an answer
    };
    Status status = Status::NeedMore;
    std::size_t start = 0;  // where the request text begins in the received bytes
    NetAddress address;
};

// `received` holds at most kRequestCapacity bytes; once it is full the request is answered as it
// stands (or refused, when a PROXY header has not ended by then).
ClientRequest readClientRequest(std::string_view received, bool fromTrustedProxy, const NetAddress& connection);
