/*
 * Turns the bytes of a tracker datagram into a UdpRequest and appends answers to a string.
 * readUdpRequest() checks the length, reads the 16-byte header that the request kinds share, then
 * branches on the action number and checks what that kind needs before it reads further. The small
 * readers and writers at the top do the big-endian work for both directions and check no bounds
 * themselves.
 */
#include "http/udp_datagram.h"

#include <cstdint>

namespace {

// The caller has to make sure that `at + count` lies within `bytes`. The cast to unsigned char
// keeps a byte such as 0xff from being sign-extended over the bytes already read.
std::uint64_t readBigEndian(std::string_view bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint32_t read32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(readBigEndian(bytes, at, 4));
}

std::uint64_t read64(std::string_view bytes, std::size_t at) { return readBigEndian(bytes, at, 8); }

// A byte count of 2^63 or more stays at the largest count, as the HTTP front's number reader keeps it.
std::int64_t readCount(std::string_view bytes, std::size_t at) {
    const std::uint64_t value = read64(bytes, at);
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

void appendBigEndian(std::string& out, std::uint64_t value, std::size_t count) {
    // Highest byte first: 0x0708 with a count of 4 becomes 00 00 07 08. The test comes before the
    // decrement, so the unsigned index ends after 0 without wrapping into the loop.
    for (std::size_t i = count; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void append32(std::string& out, std::uint32_t value) { appendBigEndian(out, value, 4); }

// Needs kUdpAnnounceSize (98) bytes: the last field, the port, takes bytes 96 and 97.
void readAnnounce(std::string_view datagram, UdpRequest& request) {
    request.infoHash = datagram.substr(16, 20);
    request.peerId = datagram.substr(36, 20);
    request.downloaded = readCount(datagram, 56);
    request.left = readCount(datagram, 64);
    request.uploaded = readCount(datagram, 72);
    request.event = read32(datagram, 80);
    request.ip = read32(datagram, 84);
    request.key = read32(datagram, 88);
    request.numWant = static_cast<std::int32_t>(read32(datagram, 92));
    request.port = static_cast<std::uint16_t>(readBigEndian(datagram, 96, 2));
}

}  // namespace

UdpRead readUdpRequest(std::string_view datagram, UdpRequest& request) {
    if (datagram.size() < kUdpConnectSize) return UdpRead::Ignored;
    request.connectionId = read64(datagram, 0);
    const std::uint32_t action = read32(datagram, 8);
    // Read before any Malformed return, so that an error answer can carry the client's transaction
    // id.
    request.transactionId = read32(datagram, 12);
    // May hold a number that has no enumerator; the branches below therefore compare the raw
    // `action`.
    request.action = static_cast<UdpAction>(action);
    if (action == static_cast<std::uint32_t>(UdpAction::Connect)) {
        if (request.connectionId != kUdpProtocolId) return UdpRead::Ignored;
        // For a connect these eight bytes held the protocol id, not an id issued to a client.
        request.connectionId = 0;
        return UdpRead::Connect;
    }
    if (action == static_cast<std::uint32_t>(UdpAction::Announce)) {
        if (datagram.size() < kUdpAnnounceSize) {
            request.problem = "announce too short";
            return UdpRead::Malformed;
        }
        readAnnounce(datagram, request);
        return UdpRead::Announce;
    }
    if (action == static_cast<std::uint32_t>(UdpAction::Scrape)) {
        // The size is at least 16 here, so the subtraction cannot wrap. A datagram of 63 bytes has
        // 47 after the header, which makes 2 whole hashes.
        std::size_t hashes = (datagram.size() - 16) / 20;
        if (hashes == 0) {
            request.problem = "no info hash";
            return UdpRead::Malformed;
        }
        if (hashes > kUdpMostScrapeHashes) hashes = kUdpMostScrapeHashes;
        request.infoHashes = datagram.substr(16, hashes * 20);
        return UdpRead::Scrape;
    }
    // Action 3 (Error) ends here too, since it is only ever an answer.
    request.problem = "unknown action";
    return UdpRead::Malformed;
}

AnnounceEvent udpEvent(std::uint32_t event) {
    switch (event) {
        case 0:
        case 4:  // paused: libtorrent's regular announce of a partial seed
            return AnnounceEvent::None;
        case 1:
            return AnnounceEvent::Completed;
        case 2:
            return AnnounceEvent::Started;
        case 3:
            return AnnounceEvent::Stopped;
        default:
            return AnnounceEvent::Invalid;
    }
}

void appendConnectAnswer(std::string& out, std::uint32_t transactionId, std::uint64_t connectionId) {
    append32(out, static_cast<std::uint32_t>(UdpAction::Connect));
    append32(out, transactionId);
    appendBigEndian(out, connectionId, 8);
}

void appendAnnounceAnswer(std::string& out, std::uint32_t transactionId, std::int32_t interval,
                          std::int32_t leechers, std::int32_t seeders, std::string_view peers) {
    append32(out, static_cast<std::uint32_t>(UdpAction::Announce));
    append32(out, transactionId);
    append32(out, static_cast<std::uint32_t>(interval));
    append32(out, static_cast<std::uint32_t>(leechers));
    append32(out, static_cast<std::uint32_t>(seeders));
    out.append(peers);
}

void appendScrapeAnswer(std::string& out, std::uint32_t transactionId,
                        const std::vector<ScrapeCounts>& counts) {
    append32(out, static_cast<std::uint32_t>(UdpAction::Scrape));
    append32(out, transactionId);
    // Seeders come first here, while the announce answer puts leechers before seeders. The entries
    // carry no hash, so the client matches them by position and `counts` has to follow the order
    // of the request.
    for (const ScrapeCounts& torrent : counts) {
        append32(out, static_cast<std::uint32_t>(torrent.seeders));
        append32(out, static_cast<std::uint32_t>(torrent.completed));
        append32(out, static_cast<std::uint32_t>(torrent.leechers));
    }
}

void appendErrorAnswer(std::string& out, std::uint32_t transactionId, std::string_view message) {
    append32(out, static_cast<std::uint32_t>(UdpAction::Error));
    append32(out, transactionId);
    // The 8 bytes are the action and the transaction id, which leaves 1224 for the message.
    out.append(message.substr(0, kUdpAnswerLimit - 8));
}
