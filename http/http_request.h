// The parsed request handed to the tracker and the complete answer it returns.
#pragma once

#include <memory>
#include <string>

#include "bencode/atom.h"

struct HttpRequest {
    std::string clientAddress;  // the peer's IPv4 address, dotted
    std::string requestPath;    // the target up to "?" (or the blank), not decoded
    std::unique_ptr<AtomDictionary> parameters;  // null when the request line was rejected
};

struct HttpResponse {
    std::string text;  // status line, headers, empty line, body: sent unchanged
};
