// The scrape answer: {"files": {info hash: {"complete", "downloaded", "incomplete"}}} for the
// torrents asked for that the tracker holds; with scrape_all, a scrape naming none lists them all.
// With only_registered, a scrape naming an unregistered torrent is refused, and one naming none
// lists the registered torrents only.
// The same counts in plain values for the UDP front, one entry per hash asked for.
#include <algorithm>
#include <string>
#include <vector>

#include "bencode/codec.h"
#include "http/http_announce.h"
#include "http/request_parser.h"
#include "tracker/tracker.h"

namespace {

constexpr BencodedKey kFilesKey("files");
constexpr BencodedKey kCompleteKey("complete");
constexpr BencodedKey kDownloadedKey("downloaded");
constexpr BencodedKey kIncompleteKey("incomplete");

}  // namespace

HttpResponse Tracker::scrape(const HttpRequest& request) {
    std::vector<std::string> hashes = queryValues(request.query, "info_hash");
    HttpResponse response;
    if (hashes.empty()) {
        if (!scrapeAll_) {
            return plainResponse("HTTP/1.1 400 Bad Request\n", "no info hash");
        }
        for (const TorrentPeers& peers : downloaders_) {
            if (serves(peers.infoHash())) hashes.emplace_back(peers.infoHash());
        }
    } else if (!std::all_of(hashes.begin(), hashes.end(), [this](const std::string& hash) { return serves(hash); })) {
        if (metrics_) ++counters_.unregisteredScrapes;
        return failureReasonResponse(kUnregisteredTorrent);
    }
    // The answer's dictionary wants its keys in order, once each.
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());

    response.text = "HTTP/1.1 200 OK\nContent-Type: text/plain\nPragma: no-cache\n\nd";
    response.text += kFilesKey.text();
    response.text += 'd';
    for (const std::string& hash : hashes) {
        const TorrentPeers* torrent = downloaders_.find(hash);
        if (torrent == nullptr) continue;
        const PeerCounts counts = countPeers(torrent);
        const auto completed = completed_.find(hash);
        appendBencodedString(response.text, hash);
        response.text += 'd';
        response.text += kCompleteKey.text();
        appendBencodedInteger(response.text, counts.seeders);
        response.text += kDownloadedKey.text();
        appendBencodedInteger(response.text, completed == completed_.end() ? 0 : completed->second);
        response.text += kIncompleteKey.text();
        appendBencodedInteger(response.text, counts.downloaders);
        response.text += 'e';
    }
    response.text += "ee";
    return response;
}

bool Tracker::scrape(std::string_view infoHashes, std::vector<ScrapeCounts>& counts) {
    if (!scrape_) return false;
    counts.clear();
    for (std::size_t at = 0; at + 20 <= infoHashes.size(); at += 20) {
        const std::string_view hash = infoHashes.substr(at, 20);
        ScrapeCounts& entry = counts.emplace_back();
        const TorrentPeers* torrent = downloaders_.find(hash);
        if (torrent == nullptr) continue;
        const PeerCounts peers = countPeers(torrent);
        const auto completed = completed_.find(hash);
        entry.seeders = peers.seeders;
        entry.leechers = peers.downloaders;
        entry.completed = completed == completed_.end() ? 0 : static_cast<std::int32_t>(completed->second);
    }
    return true;
}
