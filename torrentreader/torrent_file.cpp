/*
 * Validates a torrent step by step and fills a TorrentSummary. summarizeTorrent decodes the bytes,
 * takes the descriptive fields, then checks name, pieces and sizes, stopping at the first failure
 * with the reason in problem. The single-file and multi-file forms both end in totalSize and
 * fileCount, so one piece-count check serves both. Because out is filled along the way, it may
 * hold partial values after a failure and counts only when the result is true.
 */
#include "torrentreader/torrent_file.h"

#include "torrentreader/bencode_reader.h"

namespace torrentreader {
namespace {

// On false, out may still hold the negative number, so it is to be used only on true.
bool nonNegativeInteger(const BValue& v, int64_t& out) { return v.integer(out) && out >= 0; }

// A descriptive field is reported when it is text and passed over silently otherwise:
// it does not change what the torrent is.
std::string optionalText(const BValue& dict, std::string_view key) {
    std::string_view text;
    if (dict.find(key).string(text)) return std::string(text);
    return std::string();
}

// Searches the tiers in order for the first non-empty text and passes over other entries; out is
// left alone when there is none.
bool firstTierTracker(const BValue& announceList, std::string& out) {
    BValue::Cursor tiers = announceList.items();
    BValue tier;
    while (tiers.next(tier)) {
        BValue::Cursor urls = tier.items();
        BValue url;
        std::string_view text;
        while (urls.next(url)) {
            if (url.string(text) && !text.empty()) {
                out = std::string(text);
                return true;
            }
        }
    }
    return false;
}

// Requires a list of one or more non-empty text parts, so an empty list fails too. The parts are
// checked but not kept.
bool readPath(const BValue& path) {
    if (path.kind() != BValue::Kind::List) return false;
    BValue::Cursor parts = path.items();
    BValue part;
    std::string_view text;
    int count = 0;
    while (parts.next(part)) {
        if (!part.string(text) || text.empty()) return false;
        ++count;
    }
    return count > 0;
}

bool readFiles(const BValue& files, TorrentSummary& out, std::string& problem) {
    if (files.kind() != BValue::Kind::List) {
        problem = "the file list is not a list";
        return false;
    }
    BValue::Cursor cursor = files.items();
    BValue file;
    while (cursor.next(file)) {
        // fileCount holds the files accepted so far, so a bad first entry is called "file 1".
        const std::string which = "file " + std::to_string(out.fileCount + 1);
        int64_t length = 0;
        if (file.kind() != BValue::Kind::Dictionary || !nonNegativeInteger(file.find("length"), length)) {
            problem = which + " has no valid length";
            return false;
        }
        if (!readPath(file.find("path"))) {
            problem = which + " has no valid path";
            return false;
        }
        // Compared by subtraction because the sum itself could overflow: with INT64_MAX already
        // counted, a further 1 exceeds the 0 that is left.
        if (length > INT64_MAX - out.totalSize) {
            problem = "the total size is too large";
            return false;
        }
        out.totalSize += length;
        ++out.fileCount;
    }
    if (out.fileCount == 0) {
        problem = "the file list is empty";
        return false;
    }
    return true;
}

}  // namespace

bool summarizeTorrent(std::string_view bytes, TorrentSummary& out, std::string& problem) {
    // Besides dropping old results, this gives readFiles the zero totals it adds to.
    out = TorrentSummary();
    BValue root;
    const DecodeResult decoded = BValue::parse(bytes, root);
    if (decoded.status != DecodeStatus::Complete) {
        problem = (decoded.status == DecodeStatus::Truncated ? "the data is cut short: " : "the data is not bencoded: ") +
                  std::string(decoded.reason) + " at byte " + std::to_string(decoded.offset);
        return false;
    }
    if (root.kind() != BValue::Kind::Dictionary) {
        problem = "the data is not a dictionary";
        return false;
    }
    const BValue info = root.find("info");
    if (info.kind() != BValue::Kind::Dictionary) {
        problem = "there is no info dictionary";
        return false;
    }

    const BValue announce = root.find("announce");
    if (!announce.isNone()) {
        std::string_view text;
        if (!announce.string(text)) {
            problem = "the announce URL is not text";
            return false;
        }
        out.announce = std::string(text);
    }
    // Also reached when announce is present but empty. Finding no tracker is not an error, so the
    // result is ignored.
    if (out.announce.empty()) firstTierTracker(root.find("announce-list"), out.announce);
    out.comment = optionalText(root, "comment");
    out.createdBy = optionalText(root, "created by");

    std::string_view name;
    if (!info.find("name").string(name)) {
        problem = "the info dictionary has no name";
        return false;
    }
    std::string_view utf8Name;
    // name is required even when name.utf-8 replaces it.
    out.name = std::string(info.find("name.utf-8").string(utf8Name) ? utf8Name : name);

    if (!info.find("piece length").integer(out.pieceLength) || out.pieceLength <= 0) {
        problem = "the piece length is missing or not positive";
        return false;
    }
    std::string_view pieces;
    // An empty string passes here as zero hashes; the count check below accepts that only for a
    // total size of 0.
    if (!info.find("pieces").string(pieces) || pieces.size() % 20 != 0) {
        problem = "the piece hashes are missing or not a whole number of 20-byte hashes";
        return false;
    }
    out.pieceCount = static_cast<int64_t>(pieces.size() / 20);

    const BValue length = info.find("length");
    const BValue files = info.find("files");
    if (!length.isNone() && !files.isNone()) {
        problem = "the info dictionary has both a length and a file list";
        return false;
    }
    if (!length.isNone()) {
        if (!nonNegativeInteger(length, out.totalSize)) {
            problem = "the length is not a non-negative integer";
            return false;
        }
        out.fileCount = 1;
    } else if (!files.isNone()) {
        if (!readFiles(files, out, problem)) return false;
    } else {
        problem = "the info dictionary has neither a length nor a file list";
        return false;
    }

    // Rounds up without first adding to the size, which could overflow: 40000 bytes in pieces of
    // 16384 give 2 and a remainder, so 3.
    const int64_t expectedPieces =
        out.totalSize / out.pieceLength + (out.totalSize % out.pieceLength != 0 ? 1 : 0);
    if (expectedPieces != out.pieceCount) {
        problem = "the torrent has " + std::to_string(out.pieceCount) + " piece hashes but its size needs " +
                  std::to_string(expectedPieces);
        return false;
    }
    // Hashes the stored bytes, not a re-encoding, so keys that are not looked at here still count
    // toward the hash.
    out.infoHash = Sha1::of(info.raw());
    return true;
}

}  // namespace torrentreader
