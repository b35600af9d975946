#include "http/client_request.h"

#include "http/forwarded_header.h"
#include "http/header_block.h"
#include "http/proxy_protocol.h"
#include "http/request_parser.h"

namespace {

using Status = ClientRequest::Status;

ClientRequest withStatus(Status status, std::size_t start, const NetAddress& address) {
    ClientRequest request;
    request.status = status;
    request.start = start;
    request.address = address;
    return request;
}

}  // namespace

ClientRequest readClientRequest(std::string_view received, TrustedHeader kind, const NetAddress& connection) {
    const bool full = received.size() >= kRequestCapacity;
    const ClientRequest refused = withStatus(Status::Refused, 0, connection);

    // 1. The PROXY header, which a proxy of that kind sends before every request.
    std::size_t start = 0;
    NetAddress address = connection;
    if (kind == TrustedHeader::ProxyProtocol) {
        const ProxyHeader header = parseProxyHeader(received);
        if (header.status == ProxyStatus::NeedMore)
            return full ? refused : withStatus(Status::NeedMore, 0, connection);
        if (header.status != ProxyStatus::Complete) return refused;
        start = header.length;
        // UNKNOWN and LOCAL (the proxy's own health check) leave the connection's address.
        if (header.source.family != 0) address = header.source;
    }

    // 2. The request line: its line feed, or a full buffer, completes a request that has no more.
    const std::string_view request = received.substr(start);
    const std::size_t lineEnd = request.find('\n');
    const bool forwarded = kind == TrustedHeader::ForwardedFor || kind == TrustedHeader::RealIp;
    if (!forwarded) {
        return withStatus(lineEnd != std::string_view::npos || full ? Status::Complete : Status::NeedMore,
                          start, address);
    }

    // 3. The header lines, read only once the block has ended: the proxy's own line may be its last.
    if (lineEnd == std::string_view::npos)
        return full ? refused : withStatus(Status::NeedMore, 0, connection);
    if (request.substr(0, lineEnd).find('\0') != std::string_view::npos) return refused;
    const HeaderBlock block = readHeaderBlock(request.substr(lineEnd + 1));
    if (block.status == HeaderBlock::Status::Invalid) return refused;
    if (block.status == HeaderBlock::Status::NeedMore) {
        return full ? refused : withStatus(Status::NeedMore, 0, connection);
    }
    if (!forwardedAddress(block.lines, kind, address)) return refused;
    return withStatus(Status::Complete, start, address);
}
