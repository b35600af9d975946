// The PROXY protocol header (version 1 text and version 2 binary) that HAProxy, nginx and other
// load balancers put before the request to say whose connection they forward. Pure function over
// the bytes received so far. Thread: any (no shared state).
#pragma once

#include <cstddef>
#include <string_view>

#include "http/net_address.h"

// The longest header read: a version 1 line is at most 107 bytes; a version 2 header may carry
// extensions after the addresses, which are skipped.
inline constexpr std::size_t kProxyHeaderLimit = 2048;

enum class ProxyStatus {
    NeedMore,  // the bytes so far are the start of a header: wait for more
    Complete,  // a whole header: `length` bytes, and the client's address when it gives one
    Absent,    // the bytes cannot start a header (a plain request)
    Invalid,   // a header that breaks its format, or longer than kProxyHeaderLimit
};

struct ProxyHeader {
    ProxyStatus status = ProxyStatus::NeedMore;
    std::size_t length = 0;
    // Family 0 for "PROXY UNKNOWN", a version 2 LOCAL command (the proxy's own health check) or an
    // address family other than TCP over IPv4 or IPv6: the connection's address stands.
    NetAddress source;
};

ProxyHeader parseProxyHeader(std::string_view received);
