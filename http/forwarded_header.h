// The client address a trusted HTTP proxy names in the header lines it adds: the last address of
// the last X-Forwarded-For line (the one the nearest proxy appended), else X-Real-IP. Read only
// for connections from a trusted proxy. Pure function; views are not kept. Thread: any.
#pragma once

#include <string_view>

#include "http/net_address.h"

// True when the header block ends (a blank line after the request line), so every header line a
// proxy sends has arrived.
bool headerBlockComplete(std::string_view request);

// The forwarded address among the header lines of `request` (the text after the request line up
// to the blank line); false when no such line holds an address.
bool forwardedAddress(std::string_view request, NetAddress& address);
