#include "http/client.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "base/run_state.h"
#include "http/client_request.h"
#include "http/header_block.h"
#include "http/http_request.h"
#include "http/request_handler.h"
#include "os/socket_wait.h"

namespace {

long long monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when the request's bytes end with the empty line that ends its header block: a GET sends
// nothing after it, so there is nothing left to read before closing.
bool endsWithHeaderBlock(std::string_view request) {
    const std::size_t lineEnd = request.find('\n');
    if (lineEnd == std::string_view::npos) return false;
    const HeaderBlock block = readHeaderBlock(request.substr(lineEnd + 1));
    return block.status == HeaderBlock::Status::Complete && lineEnd + 1 + block.length == request.size();
}

// Reads and drops what the peer has already sent beyond the request (header lines), so that
// closing sends an orderly end of stream rather than a reset that may cut the answer short.
void discardPending(os::Socket socket) {
    char scratch[4096];
    for (int round = 0; round < 16; ++round) {
        const long long count = os::receiveNow(socket, scratch, sizeof scratch);
        if (count <= 0) return;
    }
}

}  // namespace

bool sendWithin(os::Socket socket, std::string_view bytes, int stallMilliseconds, int totalMilliseconds) {
    const long long deadline = monotonicMilliseconds() + totalMilliseconds;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const long long count = os::sendNow(socket, bytes.data() + sent, bytes.size() - sent);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0) {
            const int error = os::lastSocketError();
            if (os::isInterrupted(error)) continue;
            if (!os::isWouldBlock(error)) return false;
        }
        const long long left = deadline - monotonicMilliseconds();
        if (left <= 0) return false;
        const int ready = os::waitWritable(socket, static_cast<int>(std::min<long long>(left, stallMilliseconds)));
        if (ready == 0) return false;
        if (ready < 0 && !os::isInterrupted(os::lastSocketError())) return false;
    }
    return true;
}

void Client::open(os::Socket socket, unsigned now, const sockaddr_storage* peerAddress, TrustedHeader trusted) {
    empty();
    connectionSocket = socket;
    lastActivity = now;
    if (peerAddress != nullptr) peer = *peerAddress;
    trustedHeader = trusted;
}

void Client::empty() {
    // Only the bytes received were ever written, so zeroing them leaves the whole buffer zero.
    std::fill_n(buffer.begin(), fill, '\0');
    fill = 0;
    connectionSocket = os::kNoSocket;
    lastActivity = 0;
    peer = sockaddr_storage{};
    trustedHeader = TrustedHeader::None;
}

Client::Step Client::onReadable(RequestHandler* handler, const ConnectionCounters* counters) {
    const std::size_t room = kRequestCapacity - static_cast<std::size_t>(fill);
    long long count;
    do {
        count = os::receiveSome(connectionSocket, buffer.data() + fill, room);
    } while (count < 0 && os::isInterrupted(os::lastSocketError()));
    if (count < 0) return Step::Close;
    lastActivity = secondsSinceStart();
    if (count == 0) return Step::Close;
    fill += static_cast<std::int32_t>(count);

    if (peer.ss_family == 0) {
        if (!os::peerAddress(connectionSocket, peer)) return Step::Close;
    }
    const NetAddress connection = addressOf(peer);
    if (connection.family == 0) return Step::Close;
    const ClientRequest source = readClientRequest(received(), trustedHeader, connection);
    if (source.status == ClientRequest::Status::NeedMore) return Step::KeepReading;
    if (source.status == ClientRequest::Status::Refused) return Step::Close;

    HttpRequest request;
    request.clientAddress = source.address.text();
    const std::string_view text = requestText(received().substr(source.start));
    ParsedRequest parsed = parseRequest(text);
    request.requestPath = std::move(parsed.requestPath);
    request.parameters = std::move(parsed.parameters);
    request.query = requestQuery(text);
    request.connections = counters;

    if (handler != nullptr) {
        const HttpResponse response = handler->handleRequest(request);
        if (sendWithin(connectionSocket, response.text, kSendStallMilliseconds, kSendTotalMilliseconds) &&
            !endsWithHeaderBlock(received().substr(source.start))) {
            discardPending(connectionSocket);
        }
    }
    return Step::Close;
}
