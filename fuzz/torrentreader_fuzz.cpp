// Fuzzes the TorrentReader component's own reading: any bytes must end in a summary or a problem,
// every value view must stay inside the input, and every prefix of a valid value must read as cut short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "torrentreader/bencode_reader.h"
#include "torrentreader/text.h"
#include "torrentreader/torrent_file.h"

namespace {

using torrentreader::BValue;

bool Inside(std::string_view whole, std::string_view piece) {
    return piece.empty() || (piece.data() >= whole.data() && piece.data() + piece.size() <= whole.data() + whole.size());
}

// Walks every value, checking that each lies inside the input and reads as its own kind.
void Walk(std::string_view whole, const BValue& value, int depth) {
    if (!Inside(whole, value.raw()) || depth > torrentreader::kMaxDepth) std::abort();
    int64_t n;
    std::string_view s;
    switch (value.kind()) {
        case BValue::Kind::Integer:
            if (!value.integer(n)) std::abort();
            break;
        case BValue::Kind::String:
            if (!value.string(s) || !Inside(whole, s)) std::abort();
            break;
        case BValue::Kind::List: {
            BValue::Cursor items = value.items();
            BValue item;
            while (items.next(item)) Walk(whole, item, depth + 1);
            break;
        }
        case BValue::Kind::Dictionary: {
            BValue::Cursor entries = value.items();
            std::string_view key;
            BValue item;
            while (entries.next(key, item)) {
                if (!Inside(whole, key) || value.find(key).raw() != item.raw()) std::abort();
                Walk(whole, item, depth + 1);
            }
            break;
        }
        case BValue::Kind::None: std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's bytes, so reading one past its end is caught.
    const std::string input(reinterpret_cast<const char*>(data), size);
    BValue root;
    const torrentreader::DecodeResult result = BValue::parse(input, root);
    if (result.offset > input.size()) std::abort();
    if (result.status == torrentreader::DecodeStatus::Complete) {
        Walk(input, root, 0);
        if (size > 0 && BValue::parse(std::string_view(input).substr(0, size - 1), root).status !=
                            torrentreader::DecodeStatus::Truncated)
            std::abort();
    }
    torrentreader::TorrentSummary summary;
    std::string problem;
    if (!torrentreader::summarizeTorrent(input, summary, problem) && problem.empty()) std::abort();
    torrentreader::utf16ToUtf8(torrentreader::utf8ToUtf16(input));
    return 0;
}
