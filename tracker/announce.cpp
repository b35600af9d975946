// Request dispatch and announce handling: the checks in their order, recording and removing peers,
// the peer cache that hands peers out, and the framing of every answer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/run_state.h"
#include "bencode/codec.h"
#include "tracker/tracker.h"

namespace {

constexpr std::string_view kPlainHeader = "Content-Type: text/plain\n\n";

HttpResponse plainAnswer(std::string_view statusLine, std::string_view body) {
    HttpResponse response;
    response.text.reserve(statusLine.size() + kPlainHeader.size() + body.size());
    response.text.append(statusLine).append(kPlainHeader).append(body);
    return response;
}

HttpResponse refusal(std::string_view message) { return plainAnswer("HTTP/1.1 400 Bad Request\n", message); }

const AtomLong* asLong(const Atom* atom) {
    return atom != nullptr && atom->isLong() ? static_cast<const AtomLong*>(atom) : nullptr;
}

const AtomString* asString(const Atom* atom) {
    return atom != nullptr && atom->isString() ? static_cast<const AtomString*>(atom) : nullptr;
}

// Sets `key` to `value`. A pair already there keeps its key object and takes the new value.
void assign(AtomDictionary& dictionary, std::string_view key, std::unique_ptr<Atom> value) {
    const auto found = dictionary.entries().find(key);
    if (found != dictionary.entries().end()) {
        found->value = std::move(value);
        return;
    }
    dictionary.setItem(key, std::move(value));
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

// The cache entry of a whole record: the dictionary {"ip", "peer id", "port"} bencoded, its keys
// in order; a field the record lacks, or holds as another kind of value, is left out. False for a
// peer marked "nat", which is never handed out.
bool fullRecordEntry(std::string_view peerId, const AtomDictionary& record, std::string& entry) {
    // One walk over the record's fields (in key order) finds all three.
    const AtomString* ip = nullptr;
    const AtomLong* port = nullptr;
    for (const AtomDictionary::Entry& field : record.entries()) {
        const std::string_view name = field.key->value();
        if (name == "ip") {
            ip = asString(field.value.get());
        } else if (name == "nat") {
            return false;
        } else if (name == "port") {
            port = asLong(field.value.get());
            break;
        }
    }
    entry.assign(1, 'd');
    if (ip != nullptr) {
        entry += "2:ip";
        appendBencodedString(entry, ip->value());
    }
    entry += "7:peer id";
    appendBencodedString(entry, peerId);
    if (port != nullptr) {
        entry += "4:port";
        appendBencodedInteger(entry, port->value());
    }
    entry += 'e';
    return true;
}

// The cache entry of one recorded peer; false for one that is never handed out.
bool cacheEntry(const TorrentPeers& torrent, const Peer& peer, std::string& entry) {
    if (const AtomDictionary* record = torrent.fullRecord(peer)) return fullRecordEntry(peer.peerId(), *record, entry);
    entry.assign("d2:ip");
    appendBencodedString(entry, ipText(peer.ip));
    entry += "7:peer id20:";
    entry += peer.peerId();
    entry += "4:port";
    appendBencodedInteger(entry, peer.port);
    entry += 'e';
    return true;
}

// A peer's first record: compact when the address and port fit, else the whole dictionary.
void recordNewPeer(TorrentPeers& torrent, Peer& peer, std::string_view address, int64_t port, int64_t uploaded,
                   int64_t downloaded, int64_t left) {
    if (port >= 0 && port <= 65535 && parseCanonicalIp(address, peer.ip)) {
        peer.port = static_cast<uint16_t>(port);
        peer.uploaded = uploaded;
        peer.downloaded = downloaded;
        peer.left = left;
        return;
    }
    // Fields in key order, so each goes in at the end of the record.
    auto record = std::make_unique<AtomDictionary>();
    record->setItem("downloaded", std::make_unique<AtomLong>(downloaded));
    record->setItem("ip", std::make_unique<AtomString>(std::string(address)));
    record->setItem("left", std::make_unique<AtomLong>(left));
    record->setItem("port", std::make_unique<AtomLong>(port));
    record->setItem("uploaded", std::make_unique<AtomLong>(uploaded));
    torrent.setFullRecord(peer, std::move(record));
}

void recordAnnounce(TorrentPeers& torrent, Peer& peer, int64_t uploaded, int64_t downloaded, int64_t left) {
    if (AtomDictionary* record = torrent.fullRecord(peer)) {
        assign(*record, "uploaded", std::make_unique<AtomLong>(uploaded));
        assign(*record, "downloaded", std::make_unique<AtomLong>(downloaded));
        assign(*record, "left", std::make_unique<AtomLong>(left));
        return;
    }
    peer.uploaded = uploaded;
    peer.downloaded = downloaded;
    peer.left = left;
}

// True when the peer's recorded address is `address`.
bool recordedFrom(const TorrentPeers& torrent, const Peer& peer, std::string_view address) {
    if (const AtomDictionary* record = torrent.fullRecord(peer)) {
        const AtomString* ip = asString(record->getItem("ip"));
        return ip != nullptr && ip->value() == address;
    }
    return ipText(peer.ip) == address;
}

}  // namespace

HttpResponse Tracker::handleRequest(const HttpRequest& request) {
    if (!request.parameters) {
        return plainAnswer("HTTP/1.1 400 Bad Request\n", "garbage" + stats_table_name_);
    }
    if (web_view_ && (request.requestPath == "/" || request.requestPath == "/index.html")) {
        return informationPage();
    }
    if (request.requestPath != "/announce") return plainAnswer("HTTP/1.1 404 Not Found\n", "not found\n");
    return announce(request);
}

HttpResponse Tracker::announce(const HttpRequest& request) {
    const AtomDictionary& parameters = *request.parameters;

    const AtomString* infoHash = asString(parameters.getItem("info_hash"));
    if (infoHash == nullptr) return refusal("no info hash");

    std::string_view event;
    if (const AtomString* eventValue = asString(parameters.getItem("event"))) {
        event = eventValue->value();
        if (event != "started" && event != "completed" && event != "stopped") return refusal("invalid event");
    }

    const AtomLong* port = asLong(parameters.getItem("port"));
    const AtomLong* uploaded = asLong(parameters.getItem("uploaded"));
    const AtomLong* downloaded = asLong(parameters.getItem("downloaded"));
    const AtomLong* left = asLong(parameters.getItem("left"));
    const Atom* peerIdValue = parameters.getItem("peer_id");
    const Atom* numWant = parameters.getItem("num_want");

    if (port == nullptr) return refusal("port missing or wrong type");
    if (uploaded == nullptr) return refusal("uploaded missing or wrong type");
    if (downloaded == nullptr) return refusal("downloaded missing or wrong type");
    if (left == nullptr) return refusal("left missing or wrong type");

    double ratio = 0.0;
    if (no_limit_ && ratioTooLow(uploaded->value(), downloaded->value(), ratio)) {
        Log::write("%s :limit speed,up/down:%9.2f", request.clientAddress.c_str(), ratio);
        return refusal("your uploaded is too poor,please don't limit it!:P");
    }

    const AtomString* peerId = asString(peerIdValue);
    if (peerId == nullptr) return refusal("id missing or wrong type");
    if (peerId->contentLength() != 20) return refusal("id not of length 20");

    if (!event.empty() && verboseLog) {
        Log::write("info_hash:%s peer_id:%s peer_ip:%s uploaded:%s downloaded:%s left:%s event:%s",
                   toHex(infoHash->value()).c_str(), toHex(peerId->value()).c_str(),
                   request.clientAddress.c_str(), uploaded->toText().c_str(), downloaded->toText().c_str(),
                   left->toText().c_str(), std::string(event).c_str());
    }

    int32_t wanted = response_size_;
    if (numWant != nullptr && numWant->isInt()) wanted = static_cast<const AtomInt*>(numWant)->value();

    TorrentPeers& peers = downloaders_.try_emplace(infoHash->value()).first->second;
    const std::string& id = peerId->value();
    Peer* recorded = peers.find(id);
    if (event != "stopped") {
        if (recorded == nullptr) {
            recorded = &peers.add(id);
            recordNewPeer(peers, *recorded, request.clientAddress, port->value(), uploaded->value(),
                          downloaded->value(), left->value());
        } else {
            recordAnnounce(peers, *recorded, uploaded->value(), downloaded->value(), left->value());
        }
        recorded->time = secondsSinceStart();
    } else if (recorded != nullptr && recordedFrom(peers, *recorded, request.clientAddress)) {
        peers.remove(id);
    }

    if (!event.empty()) updateStatistics(*infoHash, event);

    constexpr std::string_view kAcceptedHeader = "HTTP/1.1 200 OK\nContent-Type: text/plain\nPragma: no-cache\n\n";
    HttpResponse response;
    response.text = kAcceptedHeader;
    // The answer {"interval": announce_interval, "peers": [entries]} in its bencoding.
    response.text += "d8:interval";
    appendBencodedInteger(response.text, announce_interval_);
    response.text += "5:peersl";
    appendPeers(response.text, infoHash->value(), peers, wanted);
    response.text += "ee";
    return response;
}

void Tracker::appendPeers(std::string& answer, std::string_view infoHash, const TorrentPeers& peers, int32_t wanted) {
    PeerQueue* cached = peer_cache_.find(infoHash);
    PeerQueue* source = cached;
    const std::size_t waiting = cached != nullptr ? cached->size() : 0;
    if (static_cast<uint32_t>(waiting) < static_cast<uint32_t>(wanted)) {
        // The refill queues every peer after the entries still waiting.
        refill_.clear();
        if (cached != nullptr) {
            for (std::size_t index = 0; index < cached->size(); ++index) refill_.push(cached->at(index));
        }
        peers.sortedInto(sorted_peers_);
        std::string entry;
        for (const Peer* peer : sorted_peers_) {
            if (cacheEntry(peers, *peer, entry)) refill_.push(entry);
        }
        source = &refill_;
    }

    if (source == nullptr) return;

    // Each entry taken goes in at a random place among those taken before it.
    taken_.clear();
    int64_t count = 0;
    while (count != wanted && !source->isEmpty()) {
        if (taken_.empty()) {
            taken_.push_back(source->takeFront());
        } else {
            const std::size_t index = static_cast<unsigned>(std::rand()) % taken_.size();
            taken_.insert(taken_.begin() + static_cast<std::ptrdiff_t>(index), source->takeFront());
        }
        ++count;
    }
    std::size_t length = 0;
    for (std::string_view entry : taken_) length += entry.size();
    answer.reserve(answer.size() + length + 2);
    for (std::string_view entry : taken_) answer += entry;

    if (source == &refill_) {
        peer_cache_.keep(infoHash, refill_);
    } else if (cached->isEmpty()) {
        peer_cache_.forget(infoHash);
    }
}
