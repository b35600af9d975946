// Checks the bytes of a .torrent file and sums up what the torrent reader reports about it: name,
// tracker, info hash, sizes and counts. Pure function over the bytes; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "torrentreader/sha1.h"

namespace torrentreader {

struct TorrentSummary {
    std::string name;        // bytes as stored; torrents conventionally hold UTF-8
    std::string announce;    // the main tracker, else the first of the tracker tiers, else empty
    std::string comment;
    std::string createdBy;
    Sha1::Digest infoHash{};  // SHA-1 of the info dictionary exactly as written in the file
    int64_t totalSize = 0;
    int64_t fileCount = 0;
    int64_t pieceLength = 0;
    int64_t pieceCount = 0;
};

// True with `out` filled when `bytes` is a well-formed single-file or multi-file torrent;
// otherwise false with `problem` saying in a few words what is wrong.
bool summarizeTorrent(std::string_view bytes, TorrentSummary& out, std::string& problem);

}  // namespace torrentreader
