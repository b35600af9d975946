// Fuzzes what a trusted proxy's connection may send before and with its request: the PROXY header
// (versions 1 and 2), the forwarded header lines and the choice of where the request starts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/client_request.h"
#include "http/forwarded_header.h"
#include "http/proxy_protocol.h"
#include "http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() > kRequestCapacity) input = input.substr(0, kRequestCapacity);

    const ProxyHeader header = parseProxyHeader(input);
    if (header.status == ProxyStatus::Complete && (header.length == 0 || header.length > input.size())) std::abort();
    // A header that is complete stays complete, with the same length, whatever follows it.
    if (header.status == ProxyStatus::Complete) {
        const ProxyHeader prefix = parseProxyHeader(input.substr(0, header.length));
        if (prefix.status != ProxyStatus::Complete || prefix.length != header.length) std::abort();
    }

    NetAddress connection;
    parseNetAddress("127.0.0.1", connection);
    for (bool trusted : {false, true}) {
        const ClientRequest request = readClientRequest(input, trusted, connection);
        if (request.start > input.size()) std::abort();
        if (request.status == ClientRequest::Status::Complete && request.address.family == 0) std::abort();
    }
    NetAddress forwarded;
    if (forwardedAddress(input, forwarded) && forwarded.text().empty()) std::abort();
    return 0;
}
