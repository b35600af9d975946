// Reads bencoded data for the torrent reader: one pass checks that the input is a single canonical
// value, then small accessors walk it without copying. Values are views into the caller's bytes and
// live as long as those bytes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace torrentreader {

enum class DecodeStatus {
    Complete,   // the input is exactly one valid value
    Truncated,  // the input ends inside a value: more bytes would be needed
    Invalid,    // the input breaks the encoding, nests too deep, or has bytes after the value
};

struct DecodeResult {
    DecodeStatus status = DecodeStatus::Invalid;
    size_t offset = 0;             // where the problem was found
    std::string_view reason;       // static text naming the problem, empty when complete
};

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 64;

class BValue {
public:
    enum class Kind { None, Integer, String, List, Dictionary };

    BValue() = default;

    // Checks the whole input; on Complete, `out` is the value spanning all of it.
    static DecodeResult parse(std::string_view input, BValue& out);

    Kind kind() const;
    bool isNone() const { return raw_.empty(); }
    // The encoded bytes of this value, e.g. for hashing a dictionary exactly as written.
    std::string_view raw() const { return raw_; }

    // Each returns false (and leaves `out` alone) when the value is of another kind.
    bool integer(int64_t& out) const;
    bool string(std::string_view& out) const;

    // Dictionary lookup; a None value when absent or when this is not a dictionary.
    BValue find(std::string_view key) const;

    // Walks the items of a list or the values of a dictionary, in order.
    class Cursor {
    public:
        bool next(BValue& item);
        bool next(std::string_view& key, BValue& value);

    private:
        friend class BValue;
        explicit Cursor(std::string_view rest) : rest_(rest) {}
        std::string_view rest_;
    };
    Cursor items() const;

private:
    explicit BValue(std::string_view raw) : raw_(raw) {}
    std::string_view raw_;
};

}  // namespace torrentreader
