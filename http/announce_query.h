// The protocol-neutral announce and scrape: what a front (HTTP, UDP) reads out of its wire format
// and hands the tracker, and what the tracker hands back for the front to write in its own.
// Values only; the views of a query point into the request or datagram it was read from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class FrontProtocol { Http, Udp };

// None is a regular announce; Invalid is an event the front could not read, refused by the tracker.
enum class AnnounceEvent { None, Completed, Started, Stopped, Invalid };

// The event's name as clients send it over HTTP, the statistics and the metrics use it; empty for None.
std::string_view eventName(AnnounceEvent event);

// How the peers handed out are written: bencoded dictionaries (with or without the peer id), or
// compact entries (6 bytes for IPv4, 18 for IPv6).
enum class PeerForm { Dictionary, DictionaryWithoutId, Compact };

// The peers an answer can carry: every one, or only those a client of one address family can reach
// (its own family, at a port other than 0), as over UDP, where an answer holds one family.
enum class PeerReach { Any, Ipv4, Ipv6 };

struct AnnounceQuery {
    FrontProtocol protocol = FrontProtocol::Http;
    std::string_view clientAddress;  // dotted IPv4 or IPv6 text, as the peer is recorded
    // A field the front could not read (missing, or of the wrong kind) is absent; the tracker
    // refuses the announce in the order of its checks.
    std::optional<std::string_view> infoHash;
    std::optional<std::string_view> peerId;
    AnnounceEvent event = AnnounceEvent::None;
    std::optional<std::int64_t> port;
    std::optional<std::int64_t> uploaded;
    std::optional<std::int64_t> downloaded;
    std::optional<std::int64_t> left;
    std::optional<std::int32_t> wanted;  // entries to hand out; absent: the tracker's response_size
    std::int32_t mostWanted = 0;         // when above 0, at most this many entries whatever is wanted
    PeerForm form = PeerForm::Dictionary;
    // Entries of peers the client cannot reach are passed over, not used up: they stay for others.
    PeerReach reach = PeerReach::Any;
    bool wantsCounts = false;  // fill the result's seeders and leechers
};

struct AnnounceResult {
    // The message of the first check that failed; empty when the announce was recorded.
    std::string_view refusal;
    // The refusal goes out over HTTP as a bencoded "failure reason", which clients show, in place
    // of the plain-text "400 Bad Request" of the checks that predate it.
    bool failureReason = false;
    std::int32_t interval = 0;
    std::int32_t seeders = 0;   // with wantsCounts
    std::int32_t leechers = 0;  // with wantsCounts
    // The entries handed out in the query's form; IPv6 compact entries apart in peers6.
    std::string peers;
    std::string peers6;
};

// One torrent's counts in a scrape; all 0 for a torrent the tracker does not hold.
struct ScrapeCounts {
    std::int32_t seeders = 0;
    std::int32_t completed = 0;  // `completed` announces since start
    std::int32_t leechers = 0;
};
