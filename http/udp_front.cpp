/*
 * Turns one datagram into at most one answer, and an empty answer means that nothing is sent. A
 * connect is answered with an id issued for the sender and the time. Other readable requests must
 * bring back an id accepted for that sender before the handler is asked or an error is written. An
 * announce is translated into a neutral query and its result back into bytes; a scrape goes
 * through the reused counts_.
 */
#include "http/udp_front.h"

void UdpFront::answer(std::string_view datagram, const NetAddress& sender, std::time_t now,
                      RequestHandler* handler, std::string& answer) {
    answer.clear();
    UdpRequest request;
    const UdpRead read = readUdpRequest(datagram, request);
    if (read == UdpRead::Ignored) return;
    if (read == UdpRead::Connect) {
        appendConnectAnswer(answer, request.transactionId, ids_.issue(sender, now));
        return;
    }
    // Checked before the switch, so that even a malformed request gets its error text only with an
    // accepted id.
    if (!ids_.accepts(request.connectionId, sender, now) || handler == nullptr) return;
    switch (read) {
        case UdpRead::Announce:
            answerAnnounce(request, sender, *handler, answer);
            return;
        case UdpRead::Scrape:
            if (const std::string_view refused = handler->scrapeRefusal(request.infoHashes); !refused.empty()) {
                appendErrorAnswer(answer, request.transactionId, refused);
                return;
            }
            if (!handler->scrape(request.infoHashes, counts_)) {
                appendErrorAnswer(answer, request.transactionId, "scrape is off");
                return;
            }
            appendScrapeAnswer(answer, request.transactionId, counts_);
            return;
        default:
            appendErrorAnswer(answer, request.transactionId, request.problem);
            return;
    }
}

void UdpFront::answerAnnounce(const UdpRequest& request, const NetAddress& sender, RequestHandler& handler,
                              std::string& answer) {
    // The query keeps a view of this text, so it must stay unchanged until the handler returns.
    senderText_ = sender.text();
    AnnounceQuery query;
    query.protocol = FrontProtocol::Udp;
    query.clientAddress = senderText_;
    query.infoHash = request.infoHash;
    query.peerId = request.peerId;
    query.event = udpEvent(request.event);
    query.port = request.port;
    query.uploaded = request.uploaded;
    query.downloaded = request.downloaded;
    query.left = request.left;
    // -1 asks for the default; the protocol gives no meaning to other negative counts, so they do too.
    if (request.numWant >= 0) query.wanted = request.numWant;
    // An entry is the address and a two-byte port: 16 + 2 or 4 + 2.
    const std::size_t entrySize = sender.isIpv6() ? 18 : 6;
    query.mostWanted = static_cast<std::int32_t>((kUdpAnswerLimit - kUdpAnnounceAnswerHeader) / entrySize);
    query.form = PeerForm::Compact;
    query.reach = sender.isIpv6() ? PeerReach::Ipv6 : PeerReach::Ipv4;
    query.wantsCounts = true;

    AnnounceResult result;
    handler.announce(query, result);
    if (!result.refusal.empty()) {
        appendErrorAnswer(answer, request.transactionId, result.refusal);
        return;
    }
    // Each family's clients get peers of their own family, which they can reach (the hand-out took
    // no others).
    std::string_view peers = sender.isIpv6() ? result.peers6 : result.peers;
    // Dividing before multiplying cuts at a whole entry: of 300 IPv4 peers, 202 stay, which is
    // 1212 bytes.
    peers = peers.substr(0, (kUdpAnswerLimit - kUdpAnnounceAnswerHeader) / entrySize * entrySize);
    appendAnnounceAnswer(answer, request.transactionId, result.interval, result.leechers, result.seeders,
                         peers);
}
