// The client address a trusted HTTP proxy names in the one header line it is set to send: the last
// address of the last X-Forwarded-For line (the one the nearest proxy appended), or the X-Real-IP
// line. Read only for connections from a trusted proxy. Pure function; views are not kept.
// Thread: any.
#pragma once

#include <string_view>

#include "http/net_address.h"
#include "http/trusted_header.h"

// The address the `kind` line (ForwardedFor or RealIp) of the header lines `lines` (a complete
// HeaderBlock's) names; false when there is no such line or its value is not one address.
bool forwardedAddress(std::string_view lines, TrustedHeader kind, NetAddress& address);
