#include "http/client.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "base/run_state.h"
#include "http/client_request.h"
#include "http/header_block.h"
#include "http/http_request.h"
#include "http/request_handler.h"

namespace {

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

long long monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
    // Gives the memory back: a large answer must not stay with a record that waits for a connection.
    std::string().swap(answer_);
    sent_ = 0;
    answeredAt_ = 0;
    lastProgress_ = 0;
    endedWithHeaderBlock_ = false;
}

Client::Step Client::onReadable(RequestHandler* handler, const ConnectionCounters* counters, long long now) {
    const std::size_t room = kRequestCapacity - static_cast<std::size_t>(fill);
    long long count;
    do {
        count = os::receiveNow(connectionSocket, buffer.data() + fill, room);
    } while (count < 0 && os::isInterrupted(os::lastSocketError()));
    // A connection just accepted may not have sent its request yet: it waits for the next turn.
    if (count < 0) return os::isWouldBlock(os::lastSocketError()) ? Step::KeepReading : Step::Close;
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

    if (handler == nullptr) return Step::Close;
    answer_ = std::move(handler->handleRequest(request).text);
    sent_ = 0;
    answeredAt_ = now;
    lastProgress_ = now;
    endedWithHeaderBlock_ = endsWithHeaderBlock(received().substr(source.start));
    return sendPending(now);
}

Client::Step Client::onWritable(long long now) { return sendPending(now); }

long long Client::sendDeadline() const {
    return std::min(lastProgress_ + kSendStallMilliseconds, answeredAt_ + kSendTotalMilliseconds);
}

Client::Step Client::sendPending(long long now) {
    while (sending()) {
        const long long count = os::sendNow(connectionSocket, answer_.data() + sent_, answer_.size() - sent_);
        if (count > 0) {
            sent_ += static_cast<std::size_t>(count);
            lastProgress_ = now;
            lastActivity = secondsSinceStart();
            continue;
        }
        if (count < 0) {
            const int error = os::lastSocketError();
            if (os::isInterrupted(error)) continue;
            if (os::isWouldBlock(error)) return Step::Sending;
        }
        return Step::Close;
    }
    if (!endedWithHeaderBlock_) discardPending(connectionSocket);
    return Step::Close;
}
