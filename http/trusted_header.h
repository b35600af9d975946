// The one kind of header a trusted proxy names its client in, as the operator sets it with
// trusted_proxy_header: the tracker reads only that one and never guesses between them.
// Thread: any (no shared state).
#pragma once

#include <string_view>

enum class TrustedHeader {
    None,           // an untrusted connection: its own address, the request line alone
    ProxyProtocol,  // a PROXY protocol header (version 1 or 2) before the request
    ForwardedFor,   // the last address of the last X-Forwarded-For header line
    RealIp,         // the X-Real-IP header line
};

// "PROXY", "X-Forwarded-For" or "X-Real-IP", in any letter case, with blanks around it ignored.
// False for anything else, the empty text among it.
bool parseTrustedHeader(std::string_view text, TrustedHeader& kind);

// True when `a` and `b` are the same header name (letter case ignored).
bool sameHeaderName(std::string_view a, std::string_view b);
