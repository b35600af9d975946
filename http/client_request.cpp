#include "http/client_request.h"

#include "http/forwarded_header.h"
#include "http/proxy_protocol.h"
#include "http/request_parser.h"

namespace {

ClientRequest withStatus(ClientRequest::Status status, std::size_t start, const NetAddress& address) {
    ClientRequest request;
    request.status = status;
    request.start = start;
    request.address = address;
    return request;
}

}  // namespace

ClientRequest readClientRequest(std::string_view received, bool fromTrustedProxy, const NetAddress& connection) {
    using Status = ClientRequest::Status;
    const bool full = received.size() >= kRequestCapacity;
    if (!fromTrustedProxy) {
        return withStatus(collectProgress(received) == Collect::Complete ? Status::Complete : Status::NeedMore, 0,
                          connection);
    }
    const ProxyHeader header = parseProxyHeader(received);
    switch (header.status) {
        case ProxyStatus::NeedMore:
            return withStatus(full ? Status::Refused : Status::NeedMore, 0, connection);
        case ProxyStatus::Invalid:
            return withStatus(Status::Refused, 0, connection);
        case ProxyStatus::Complete: {
            // The proxy has said whose connection it is: the request line rules apply from here on.
            const std::string_view request = received.substr(header.length);
            const bool lineEnded = request.find('\n') != std::string_view::npos;
            return withStatus(lineEnded || full ? Status::Complete : Status::NeedMore, header.length,
                              header.source.family != 0 ? header.source : connection);
        }
        case ProxyStatus::Absent:
            break;
    }
    const std::string_view request = requestText(received);
    if (!full && !headerBlockComplete(request)) return withStatus(Status::NeedMore, 0, connection);
    NetAddress forwarded;
    return withStatus(Status::Complete, 0, forwardedAddress(request, forwarded) ? forwarded : connection);
}
