// The datagrams of the UDP tracker protocol: reading a request and writing each answer (connect,
// announce, scrape, error). Every integer is big-endian. Pure functions over the bytes; the views
// of a request point into the datagram it was read from. Thread: any (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/announce_query.h"

// The magic number that opens a connect request.
inline constexpr std::uint64_t kUdpProtocolId = 0x41727101980ULL;

enum class UdpAction : std::uint32_t { Connect = 0, Announce = 1, Scrape = 2, Error = 3 };

// The largest answer the front sends: 1232 bytes, what fits one IPv6 packet on the smallest link
// IPv6 allows (1280 bytes less the 40-byte IPv6 and 8-byte UDP headers), so no answer is ever
// fragmented on any path, IPv4 or IPv6. A fragmented answer is lost whole when one fragment is, and
// many firewalls drop fragments. It holds 202 IPv4 or 67 IPv6 peers, or the counts of 102 torrents.
inline constexpr std::size_t kUdpAnswerLimit = 1232;
inline constexpr std::size_t kUdpConnectSize = 16;
inline constexpr std::size_t kUdpAnnounceSize = 98;
inline constexpr std::size_t kUdpAnnounceAnswerHeader = 20;
inline constexpr std::size_t kUdpScrapeAnswerEntry = 12;
// Hashes of one scrape that are counted; later ones are left out so the answer fits.
inline constexpr std::size_t kUdpMostScrapeHashes = (kUdpAnswerLimit - 8) / kUdpScrapeAnswerEntry;

// What a datagram turned out to be.
enum class UdpRead {
    Ignored,  // shorter than any request, or a connect without the protocol id: never answered
    Connect,
    Announce,
    Scrape,
    Malformed,  // a request of a known connection id that cannot be served: answered with `problem`
};

struct UdpRequest {
    UdpAction action = UdpAction::Connect;
    std::uint32_t transactionId = 0;
    std::uint64_t connectionId = 0;  // not for Connect
    std::string_view problem;        // for Malformed

    // Announce.
    std::string_view infoHash;  // 20 bytes
    std::string_view peerId;    // 20 bytes
    std::int64_t downloaded = 0;
    std::int64_t left = 0;
    std::int64_t uploaded = 0;
    std::uint32_t event = 0;  // 0 none, 1 completed, 2 started, 3 stopped, 4 paused (served as none)
    std::uint32_t ip = 0;     // ignored: the address is the datagram's sender
    std::uint32_t key = 0;
    std::int32_t numWant = -1;  // -1: the tracker's default
    std::uint16_t port = 0;

    // Scrape: whole 20-byte info hashes end to end, at most kUdpMostScrapeHashes of them.
    std::string_view infoHashes;
};

// Reads a datagram. Bytes after a whole announce (options of later protocol extensions) are
// ignored, as is a part hash at the end of a scrape.
UdpRead readUdpRequest(std::string_view datagram, UdpRequest& request);

// The announce event a request names (paused is a regular announce); Invalid for a number no
// client sends.
AnnounceEvent udpEvent(std::uint32_t event);

void appendConnectAnswer(std::string& out, std::uint32_t transactionId, std::uint64_t connectionId);
// `peers` holds whole compact entries; the caller keeps them within kUdpAnswerLimit.
void appendAnnounceAnswer(std::string& out, std::uint32_t transactionId, std::int32_t interval,
                          std::int32_t leechers, std::int32_t seeders, std::string_view peers);
void appendScrapeAnswer(std::string& out, std::uint32_t transactionId,
                        const std::vector<ScrapeCounts>& counts);
// The message is cut so the answer stays within kUdpAnswerLimit.
void appendErrorAnswer(std::string& out, std::uint32_t transactionId, std::string_view message);
