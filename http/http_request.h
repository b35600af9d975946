// The parsed request handed to the tracker and the complete answer it returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bencode/atom.h"

struct ConnectionCounters;

struct HttpRequest {
    std::string clientAddress;  // the peer's address: dotted IPv4, or IPv6 text
    std::string requestPath;    // the target up to "?" (or the blank), not decoded
    std::unique_ptr<AtomDictionary> parameters;  // null when the request line was rejected
    std::string_view query;  // the raw query of the request line; valid while the request is handled
    const ConnectionCounters* connections = nullptr;  // the server's counts, when it keeps them
};

struct HttpResponse {
    std::string text;  // status line, headers, empty line, body: sent unchanged
};

// A plain-text answer: the status line (with its line end), "Content-Type: text/plain", an empty
// line and the body.
HttpResponse plainResponse(std::string_view statusLine, std::string_view body);
