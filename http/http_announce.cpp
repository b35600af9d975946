/*
 * Translates between HTTP parameters and the tracker's neutral announce, in both directions.
 * readHttpAnnounce carries the parameters over without refusing an announce itself: an event it
 * does not know is passed on as Invalid. writeHttpAnnounce wraps the result in bencoded text. The
 * form given to it has to match the way the result's peers were encoded, because those bytes are
 * inserted as they are.
 */
#include "http/http_announce.h"

#include <string>

#include "bencode/codec.h"

namespace {

// Bencoding wants dictionary keys in sorted order, so the answer appends them as interval, peers,
// peers6.
constexpr BencodedKey kIntervalKey("interval");
constexpr BencodedKey kPeersKey("peers");
constexpr BencodedKey kPeers6Key("peers6");
constexpr BencodedKey kFailureReasonKey("failure reason");

// An accepted announce's answer {"interval": announce_interval, "peers": [entries]}, its fixed
// runs joined once: the header up to the interval's value, and the start of the peer list.
const std::string kAnswerStart =
    std::string("HTTP/1.1 200 OK\nContent-Type: text/plain\nPragma: no-cache\n\nd")
        .append(kIntervalKey.text());
const std::string kPeersStart = std::string(kPeersKey.text()).append("l");

// Takes null as well, so the outcome of getItem can be passed in unchecked; the cast rests on the
// isInt test.
const AtomInt* asInt(const Atom* atom) {
    return atom != nullptr && atom->isInt() ? static_cast<const AtomInt*>(atom) : nullptr;
}

std::optional<std::int64_t> longValue(const AtomDictionary& parameters, std::string_view name) {
    const AtomLong* value = asLong(parameters.getItem(name));
    if (value == nullptr) return std::nullopt;
    return value->value();
}

std::optional<std::string_view> stringValue(const AtomDictionary& parameters, std::string_view name) {
    const AtomString* value = asString(parameters.getItem(name));
    if (value == nullptr) return std::nullopt;
    return std::string_view(value->value());
}

// With compact peers (the modern clients' setting), "paused" is a regular announce: libtorrent sends
// it for a partial seed, which must stay in the swarm.
AnnounceEvent readEvent(const AtomDictionary& parameters, bool compactPeers) {
    const std::optional<std::string_view> text = stringValue(parameters, "event");
    // No event gives None, while text that matches no known word gives Invalid. That includes
    // "paused" when compactPeers is off.
    if (!text) return AnnounceEvent::None;
    if (*text == "started") return AnnounceEvent::Started;
    if (*text == "completed") return AnnounceEvent::Completed;
    if (*text == "stopped") return AnnounceEvent::Stopped;
    if (compactPeers && *text == "paused") return AnnounceEvent::None;
    return AnnounceEvent::Invalid;
}

}  // namespace

AnnounceQuery readHttpAnnounce(const HttpRequest& request, bool compactPeers) {
    // The parameters must not be null here, so a request whose line was rejected has to be
    // answered before this call.
    const AtomDictionary& parameters = *request.parameters;
    AnnounceQuery query;
    query.protocol = FrontProtocol::Http;
    query.clientAddress = request.clientAddress;
    query.infoHash = stringValue(parameters, "info_hash");
    query.event = readEvent(parameters, compactPeers);
    query.port = longValue(parameters, "port");
    query.uploaded = longValue(parameters, "uploaded");
    query.downloaded = longValue(parameters, "downloaded");
    query.left = longValue(parameters, "left");
    query.peerId = stringValue(parameters, "peer_id");
    // num_want wins when both are given: with num_want 10 and numwant 50 as ints, wanted becomes
    // 10.
    if (const AtomInt* numWant = asInt(parameters.getItem("num_want"))) {
        query.wanted = numWant->value();
    } else if (const AtomInt* alias = compactPeers ? asInt(parameters.getItem("numwant")) : nullptr) {
        query.wanted = alias->value();
    }
    if (compactPeers) {
        const AtomInt* compact = asInt(parameters.getItem("compact"));
        const AtomInt* noPeerId = asInt(parameters.getItem("no_peer_id"));
        // compact=1 is tested first and wins over no_peer_id=1; compact entries carry no peer id
        // anyway.
        if (compact != nullptr && compact->value() == 1) {
            query.form = PeerForm::Compact;
        } else if (noPeerId != nullptr && noPeerId->value() == 1) {
            query.form = PeerForm::DictionaryWithoutId;
        }
    }
    return query;
}

HttpResponse failureReasonResponse(std::string_view reason) {
    HttpResponse response;
    // The d after the empty line is already body: it opens the dictionary that the final e closes.
    // The reason "full" gives d14:failure reason4:fulle.
    response.text = "HTTP/1.1 200 OK\nContent-Type: text/plain\nPragma: no-cache\n\nd";
    response.text += kFailureReasonKey.text();
    appendBencodedString(response.text, reason);
    response.text += 'e';
    return response;
}

HttpResponse writeHttpAnnounce(const AnnounceResult& result, PeerForm form) {
    // A refusal text alone marks a refused announce; failureReason just picks how it is written,
    // and the peers are not read.
    if (!result.refusal.empty()) {
        return result.failureReason ? failureReasonResponse(result.refusal)
                                    : plainResponse("HTTP/1.1 400 Bad Request\n", result.refusal);
    }
    HttpResponse response;
    // A size hint to avoid regrowth; a longer answer still fits, as the string grows.
    response.text.reserve(kAnswerStart.size() + result.peers.size() + result.peers6.size() + 40);
    response.text = kAnswerStart;
    appendBencodedInteger(response.text, result.interval);
    if (form != PeerForm::Compact) {
        response.text += kPeersStart;
        response.text += result.peers;
        // The first e closes the list opened by kPeersStart, the second the dictionary opened by
        // kAnswerStart.
        response.text += "ee";
        return response;
    }
    response.text += kPeersKey.text();
    // Written even when there are no peers, unlike peers6: an interval of 1800 and no peers give
    // d8:intervali1800e5:peers0:e.
    appendBencodedString(response.text, result.peers);
    if (!result.peers6.empty()) {
        response.text += kPeers6Key.text();
        appendBencodedString(response.text, result.peers6);
    }
    response.text += 'e';
    return response;
}
