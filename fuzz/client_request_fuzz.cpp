// Fuzzes the whole reader of a connection, trusted or not: the PROXY header (versions 1 and 2), the
// request line and the header block with the forwarded line of each kind. A Complete request starts
// inside the bytes with an address, an untrusted connection is never refused, a full buffer never
// waits, and no forwarded address is read from a block that did not end within the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/client_request.h"
#include "http/header_block.h"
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
    for (TrustedHeader kind : {TrustedHeader::None, TrustedHeader::ProxyProtocol, TrustedHeader::ForwardedFor,
                               TrustedHeader::RealIp}) {
        const ClientRequest request = readClientRequest(input, kind, connection);
        if (request.start > input.size()) std::abort();
        if (request.status == ClientRequest::Status::Complete && request.address.family == 0) std::abort();
        // Only a PROXY header may move the request's start.
        if (kind != TrustedHeader::ProxyProtocol && request.start != 0) std::abort();
        if (kind == TrustedHeader::None && request.status == ClientRequest::Status::Refused) std::abort();
        if (request.status == ClientRequest::Status::NeedMore && input.size() >= kRequestCapacity) std::abort();
        if ((kind == TrustedHeader::ForwardedFor || kind == TrustedHeader::RealIp) &&
            request.status == ClientRequest::Status::Complete) {
            // Complete only once the block has ended, within what was received.
            const std::size_t lineEnd = input.find('\n');
            if (lineEnd == std::string_view::npos) std::abort();
            if (readHeaderBlock(input.substr(lineEnd + 1)).status != HeaderBlock::Status::Complete) std::abort();
        }
    }
    return 0;
}
