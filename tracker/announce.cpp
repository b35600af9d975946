// The one announce behind every front, in its four steps: the checks in their order, the recording
// of the peer, the statistics hand-off, and the peers the cache hands out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/run_state.h"
#include "bencode/codec.h"
#include "http/net_address.h"
#include "tracker/tracker.h"

namespace {

// (uploaded + 1) / (downloaded + 1) below one half. A divisor of 0 (downloaded -1) reports nothing
// downloaded, so there is nothing to limit: such an announce passes.
bool ratioTooLow(int64_t uploaded, int64_t downloaded, double& ratio) {
    const double dividend = static_cast<double>(uploaded) + 1.0;
    const double divisor = static_cast<double>(downloaded) + 1.0;
    if (divisor == 0.0) return false;
    ratio = dividend / divisor;
    return ratio < 0.5;
}

AnswerForm answerForm(PeerForm form) {
    switch (form) {
        case PeerForm::DictionaryWithoutId:
            return AnswerForm::DictionaryWithoutId;
        case PeerForm::Compact:
            return AnswerForm::Compact;
        case PeerForm::Dictionary:
            break;
    }
    return AnswerForm::Dictionary;
}

// Rewrites dictionary entries {"ip", "peer id", "port"} (what the cache holds with compact_peers
// off) as compact entries: IPv4 into `peers`, IPv6 into `peers6`. An entry whose address or port
// does not fit the compact form is left out.
void compactFromDictionaries(std::string& peers, std::string& peers6) {
    const std::unique_ptr<Atom> entries = decode("l" + peers + "e");
    peers.clear();
    if (entries == nullptr || !entries->isList()) return;
    for (const Atom* entry : static_cast<const AtomList&>(*entries).items()) {
        if (!entry->isDictionary()) continue;
        const auto& fields = static_cast<const AtomDictionary&>(*entry);
        const Atom* ip = fields.getItem("ip");
        const Atom* port = fields.getItem("port");
        NetAddress address;
        if (ip == nullptr || !ip->isString() || port == nullptr || !port->isLong()) continue;
        const int64_t portValue = static_cast<const AtomLong*>(port)->value();
        if (portValue < 0 || portValue > 0xffff) continue;
        if (!parseNetAddress(static_cast<const AtomString*>(ip)->value(), address)) continue;
        std::string& out = address.isIpv4() ? peers : peers6;
        out.append(reinterpret_cast<const char*>(address.bytes.data()), address.isIpv4() ? 4 : 16);
        out.push_back(static_cast<char>(portValue >> 8));
        out.push_back(static_cast<char>(portValue & 0xff));
    }
}

}  // namespace

void Tracker::announce(const AnnounceQuery& query, AnnounceResult& result) {
    takeRegisteredTorrents();
    const std::string_view refused = checkAnnounce(query);
    if (metrics_) counters_.countAnnounce(query.protocol, eventName(query.event), refused);
    if (!refused.empty()) {
        result.refusal = refused;
        result.failureReason = refused == kUnregisteredTorrent;
        return;
    }
    TorrentPeers& peers = recordPeer(query);
    if (query.event != AnnounceEvent::None) {
        updateStatistics(AtomString(std::string(*query.infoHash)), eventName(query.event));
    }
    if (scrape_ && query.event == AnnounceEvent::Completed) ++completed_[std::string(*query.infoHash)];
    answerAnnounce(query, peers, result);
}

std::string_view Tracker::checkAnnounce(const AnnounceQuery& query) const {
    if (!query.infoHash) return "no info hash";
    if (!serves(*query.infoHash)) return kUnregisteredTorrent;
    if (query.event == AnnounceEvent::Invalid) return "invalid event";
    if (!query.port) return "port missing or wrong type";
    // Nobody can reach a peer at port 0. Over HTTP such a peer is answered and recorded as ever.
    if (query.protocol == FrontProtocol::Udp && *query.port == 0) return "invalid port";
    if (!query.uploaded) return "uploaded missing or wrong type";
    if (!query.downloaded) return "downloaded missing or wrong type";
    if (!query.left) return "left missing or wrong type";

    const std::string clientAddress(query.clientAddress);
    double ratio = 0.0;
    if (noLimit_ && ratioTooLow(*query.uploaded, *query.downloaded, ratio)) {
        Log::write("%s :limit speed,up/down:%9.2f", clientAddress.c_str(), ratio);
        return "your uploaded is too poor,please don't limit it!:P";
    }

    if (!query.peerId) return "id missing or wrong type";
    if (query.peerId->size() != 20) return "id not of length 20";

    if (query.event != AnnounceEvent::None && verboseLog) {
        Log::write("info_hash:%s peer_id:%s peer_ip:%s uploaded:%lld downloaded:%lld left:%lld event:%s",
                   toHex(*query.infoHash).c_str(), toHex(*query.peerId).c_str(), clientAddress.c_str(),
                   static_cast<long long>(*query.uploaded), static_cast<long long>(*query.downloaded),
                   static_cast<long long>(*query.left), std::string(eventName(query.event)).c_str());
    }
    return {};
}

TorrentPeers& Tracker::recordPeer(const AnnounceQuery& query) {
    TorrentPeers& peers = downloaders_.findOrAdd(*query.infoHash);
    peerTotals_ -= peers.tally();
    if (query.event != AnnounceEvent::Stopped) {
        const PeerAnnounce values{query.clientAddress, *query.port, *query.uploaded, *query.downloaded,
                                  *query.left};
        peers.recordAnnounce(*query.peerId, values, secondsSinceStart());
    } else {
        peers.removeFrom(*query.peerId, query.clientAddress);
    }
    peerTotals_ += peers.tally();
    return peers;
}

void Tracker::answerAnnounce(const AnnounceQuery& query, const TorrentPeers& peers, AnnounceResult& result) {
    result.interval = announceInterval_;
    if (query.wantsCounts) {
        const PeerCounts counts = countPeers(&peers);
        result.seeders = counts.seeders;
        result.leechers = counts.downloaders;
    }
    int32_t wanted = query.wanted ? *query.wanted : responseSize_;
    // A client that leaves needs no peers, and takes none from those waiting for the others.
    if (query.protocol == FrontProtocol::Udp && query.event == AnnounceEvent::Stopped) wanted = 0;
    // A negative count hands out every peer, so a bound applies to it too.
    if (query.mostWanted > 0 && (wanted < 0 || wanted > query.mostWanted)) wanted = query.mostWanted;
    appendPeers(result.peers, result.peers6, *query.infoHash, peers, wanted, answerForm(query.form),
                query.reach);
    // Only the UDP front asks for compact entries with compact_peers off.
    if (query.form == PeerForm::Compact && !compactPeers_) {
        compactFromDictionaries(result.peers, result.peers6);
    }
}

std::size_t Tracker::reachableWaiting(const PeerQueue& cached, int32_t wanted, PeerReach reach) const {
    std::size_t count = 0;
    for (std::size_t index = 0; index < cached.size() && count < static_cast<uint32_t>(wanted); ++index) {
        if (reachableEntry(cached.at(index), compactPeers_, reach)) ++count;
    }
    return count;
}

void Tracker::appendPeers(std::string& answer, std::string& peers6, std::string_view infoHash, const TorrentPeers& peers,
                          int32_t wanted, AnswerForm form, PeerReach reach) {
    PeerQueue* cached = peerCache_.find(infoHash);
    PeerQueue* source = cached;
    std::size_t waiting = cached != nullptr ? cached->size() : 0;
    if (cached != nullptr && reach != PeerReach::Any) waiting = reachableWaiting(*cached, wanted, reach);
    if (static_cast<uint32_t>(waiting) < static_cast<uint32_t>(wanted)) {
        // The refill queues every peer after the entries still waiting.
        refill_.clear();
        if (cached != nullptr) {
            // Entries passed over wait for clients that can use them; past one per peer, the oldest
            // go, so that a queue only some clients draw from stays bounded.
            const std::size_t size = cached->size();
            const std::size_t kept = reach == PeerReach::Any ? size : std::min(size, peers.size());
            for (std::size_t index = size - kept; index < size; ++index) refill_.push(cached->at(index));
        }
        peers.sortedInto(sortedPeers_);
        std::string entry;
        for (const Peer* peer : sortedPeers_) {
            const bool handedOut =
                compactPeers_ ? peers.handOutAddressEntry(*peer, entry) : peers.handOutEntry(*peer, entry);
            if (handedOut) refill_.push(entry);
        }
        source = &refill_;
    }

    if (source == nullptr) return;

    // Each entry taken goes in at a random place among those taken before it.
    taken_.clear();
    passed_.clear();
    while (static_cast<int64_t>(taken_.size()) != wanted && !source->isEmpty()) {
        const std::string_view entry = source->takeFront();
        (reachableEntry(entry, compactPeers_, reach) ? taken_ : passed_).push_back(entry);
    }
    handOutOrder_.draw(taken_.size());
    ordered_.resize(taken_.size());
    for (std::size_t k = 0; k < taken_.size(); ++k) ordered_[handOutOrder_.place(k)] = taken_[k];
    taken_.swap(ordered_);
    if (!compactPeers_) {
        std::size_t length = 0;
        for (std::string_view entry : taken_) length += entry.size();
        answer.reserve(answer.size() + length + 2);
        for (std::string_view entry : taken_) answer += entry;
    } else if (form == AnswerForm::Compact) {
        answer.reserve(taken_.size() * 6);
        for (std::string_view entry : taken_) appendAsCompact(answer, peers6, entry);
    } else {
        for (std::string_view entry : taken_) appendAsDictionary(answer, entry, form == AnswerForm::Dictionary);
    }

    if (!passed_.empty()) {
        remaining_.clear();
        for (std::string_view entry : passed_) remaining_.push(entry);
        for (std::size_t index = 0; index < source->size(); ++index) remaining_.push(source->at(index));
        peerCache_.keep(infoHash, remaining_);
    } else if (source == &refill_) {
        peerCache_.keep(infoHash, refill_);
    } else if (cached->isEmpty()) {
        peerCache_.forget(infoHash);
    }
}
