// Announce handling in its four steps: the checks in their order, the recording of the peer, the
// statistics hand-off, and the answer with the peers the cache hands out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/run_state.h"
#include "bencode/codec.h"
#include "tracker/tracker.h"

namespace {

constexpr BencodedKey kIntervalKey("interval");
constexpr BencodedKey kPeersKey("peers");
constexpr BencodedKey kPeers6Key("peers6");

// An accepted announce's answer {"interval": announce_interval, "peers": [entries]}, its fixed
// runs joined once: the header up to the interval's value, and the start of the peer list.
const std::string kAnswerStart = std::string("HTTP/1.1 200 OK\nContent-Type: text/plain\nPragma: no-cache\n\nd")
                                     .append(kIntervalKey.text());
const std::string kPeersStart = std::string(kPeersKey.text()).append("l");

HttpResponse refusal(std::string_view message) { return plainResponse("HTTP/1.1 400 Bad Request\n", message); }

const AtomLong* asLong(const Atom* atom) {
    return atom != nullptr && atom->isLong() ? static_cast<const AtomLong*>(atom) : nullptr;
}

const AtomString* asString(const Atom* atom) {
    return atom != nullptr && atom->isString() ? static_cast<const AtomString*>(atom) : nullptr;
}

// (uploaded + 1) / (downloaded + 1) below one half. A divisor of 0 (downloaded -1) reports nothing
// downloaded, so there is nothing to limit: such an announce passes.
bool ratioTooLow(int64_t uploaded, int64_t downloaded, double& ratio) {
    const double dividend = static_cast<double>(uploaded) + 1.0;
    const double divisor = static_cast<double>(downloaded) + 1.0;
    if (divisor == 0.0) return false;
    ratio = dividend / divisor;
    return ratio < 0.5;
}

const AtomInt* asInt(const Atom* atom) {
    return atom != nullptr && atom->isInt() ? static_cast<const AtomInt*>(atom) : nullptr;
}

}  // namespace

HttpResponse Tracker::announce(const HttpRequest& request) {
    Announce announce;
    const std::string_view refused = checkAnnounce(request, announce);
    if (metrics_) countAnnounce(announce.event, refused);
    if (!refused.empty()) return refusal(refused);
    TorrentPeers& peers = recordPeer(announce, request.clientAddress);
    if (!announce.event.empty()) updateStatistics(*announce.infoHash, announce.event);
    if (scrape_ && announce.event == "completed") ++completed_[announce.infoHash->value()];
    return announceAnswer(announce, peers);
}

std::string_view Tracker::checkAnnounce(const HttpRequest& request, Announce& announce) const {
    const AtomDictionary& parameters = *request.parameters;

    announce.infoHash = asString(parameters.getItem("info_hash"));
    if (announce.infoHash == nullptr) return "no info hash";

    if (const AtomString* eventValue = asString(parameters.getItem("event"))) {
        announce.event = eventValue->value();
        if (announce.event != "started" && announce.event != "completed" && announce.event != "stopped") {
            return "invalid event";
        }
    }

    announce.port = asLong(parameters.getItem("port"));
    announce.uploaded = asLong(parameters.getItem("uploaded"));
    announce.downloaded = asLong(parameters.getItem("downloaded"));
    announce.left = asLong(parameters.getItem("left"));
    const Atom* peerIdValue = parameters.getItem("peer_id");
    const Atom* numWant = parameters.getItem("num_want");

    if (announce.port == nullptr) return "port missing or wrong type";
    if (announce.uploaded == nullptr) return "uploaded missing or wrong type";
    if (announce.downloaded == nullptr) return "downloaded missing or wrong type";
    if (announce.left == nullptr) return "left missing or wrong type";

    double ratio = 0.0;
    if (noLimit_ && ratioTooLow(announce.uploaded->value(), announce.downloaded->value(), ratio)) {
        Log::write("%s :limit speed,up/down:%9.2f", request.clientAddress.c_str(), ratio);
        return "your uploaded is too poor,please don't limit it!:P";
    }

    announce.peerId = asString(peerIdValue);
    if (announce.peerId == nullptr) return "id missing or wrong type";
    if (announce.peerId->contentLength() != 20) return "id not of length 20";

    if (!announce.event.empty() && verboseLog) {
        Log::write("info_hash:%s peer_id:%s peer_ip:%s uploaded:%s downloaded:%s left:%s event:%s",
                   toHex(announce.infoHash->value()).c_str(), toHex(announce.peerId->value()).c_str(),
                   request.clientAddress.c_str(), announce.uploaded->toText().c_str(),
                   announce.downloaded->toText().c_str(), announce.left->toText().c_str(),
                   std::string(announce.event).c_str());
    }

    announce.wanted = responseSize_;
    if (numWant != nullptr && numWant->isInt()) {
        announce.wanted = static_cast<const AtomInt*>(numWant)->value();
    } else if (const AtomInt* alias = compactPeers_ ? asInt(parameters.getItem("numwant")) : nullptr) {
        announce.wanted = alias->value();
    }
    if (compactPeers_) {
        const AtomInt* compact = asInt(parameters.getItem("compact"));
        const AtomInt* noPeerId = asInt(parameters.getItem("no_peer_id"));
        if (compact != nullptr && compact->value() == 1) {
            announce.form = AnswerForm::Compact;
        } else if (noPeerId != nullptr && noPeerId->value() == 1) {
            announce.form = AnswerForm::DictionaryWithoutId;
        }
    }
    return {};
}

TorrentPeers& Tracker::recordPeer(const Announce& announce, std::string_view clientAddress) {
    TorrentPeers& peers = downloaders_.try_emplace(announce.infoHash->value()).first->second;
    const std::string& id = announce.peerId->value();
    if (announce.event != "stopped") {
        const PeerAnnounce values{clientAddress, announce.port->value(), announce.uploaded->value(),
                                  announce.downloaded->value(), announce.left->value()};
        peers.recordAnnounce(id, values, secondsSinceStart());
    } else {
        peers.removeFrom(id, clientAddress);
    }
    return peers;
}

HttpResponse Tracker::announceAnswer(const Announce& announce, const TorrentPeers& peers) {
    HttpResponse response;
    response.text = kAnswerStart;
    appendBencodedInteger(response.text, announceInterval_);
    std::string peers6;
    if (announce.form != AnswerForm::Compact) {
        response.text += kPeersStart;
        appendPeers(response.text, peers6, announce.infoHash->value(), peers, announce.wanted, announce.form);
        response.text += "ee";
        return response;
    }
    // {"interval", "peers": 6-byte entries, "peers6": 18-byte entries when there are any}
    std::string compactPeers;
    appendPeers(compactPeers, peers6, announce.infoHash->value(), peers, announce.wanted, announce.form);
    response.text += kPeersKey.text();
    appendBencodedString(response.text, compactPeers);
    if (!peers6.empty()) {
        response.text += kPeers6Key.text();
        appendBencodedString(response.text, peers6);
    }
    response.text += 'e';
    return response;
}

void Tracker::appendPeers(std::string& answer, std::string& peers6, std::string_view infoHash, const TorrentPeers& peers,
                          int32_t wanted, AnswerForm form) {
    PeerQueue* cached = peerCache_.find(infoHash);
    PeerQueue* source = cached;
    const std::size_t waiting = cached != nullptr ? cached->size() : 0;
    if (static_cast<uint32_t>(waiting) < static_cast<uint32_t>(wanted)) {
        // The refill queues every peer after the entries still waiting.
        refill_.clear();
        if (cached != nullptr) {
            for (std::size_t index = 0; index < cached->size(); ++index) refill_.push(cached->at(index));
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
    while (static_cast<int64_t>(taken_.size()) != wanted && !source->isEmpty()) taken_.push_back(source->takeFront());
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

    if (source == &refill_) {
        peerCache_.keep(infoHash, refill_);
    } else if (cached->isEmpty()) {
        peerCache_.forget(infoHash);
    }
}
