/*
 * Checks bencoded bytes in one recursive pass, then answers questions by scanning the same bytes
 * again, so no tree is built. BValue::parse runs scanValue and hands out a view only when one
 * value fills the input exactly. The accessors and Cursor rely on that check and do not repeat it,
 * so a BValue must be made only from bytes that passed. Cursor finds where an item ends by running
 * scanValue again through lengthOf.
 */
#include "torrentreader/bencode_reader.h"

namespace torrentreader {
namespace {

// Position shared by the scan functions. Each moves pos past what it accepts, and fail reports the
// current pos as the offset of the problem.
struct Scan {
    std::string_view in;
    size_t pos = 0;
    DecodeResult fail(DecodeStatus status, std::string_view reason) const {
        return DecodeResult{status, pos, reason};
    }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits of a non-negative decimal number that must not have leading zeros.
// Stops at the first non-digit; the caller checks the terminator.
DecodeResult scanDigits(Scan& s, uint64_t limit, uint64_t& value) {
    const size_t start = s.pos;
    value = 0;
    while (s.pos < s.in.size() && isDigit(s.in[s.pos])) {
        // A lone 0 passes, but i03e stops at offset 2, on the 3.
        if (s.pos > start && s.in[start] == '0') return s.fail(DecodeStatus::Invalid, "leading zero in a number");
        const uint64_t digit = static_cast<uint64_t>(s.in[s.pos] - '0');
        // Tested before multiplying so that value cannot wrap. With limit 9223372036854775807 and
        // value 922337203685477580, a digit 7 just fits, while for 8 the quotient is
        // 922337203685477579 and the number is refused.
        if (value > (limit - digit) / 10) return s.fail(DecodeStatus::Invalid, "number out of range");
        value = value * 10 + digit;
        ++s.pos;
    }
    // Must come before the missing-digit test: i- cut short is truncated, while i-e is invalid. It
    // also lets callers read the terminator at pos without a bounds test.
    if (s.pos == s.in.size()) return s.fail(DecodeStatus::Truncated, "input ends inside a number");
    if (s.pos == start) return s.fail(DecodeStatus::Invalid, "expected a digit");
    return DecodeResult{DecodeStatus::Complete, s.pos, {}};
}

DecodeResult scanInteger(Scan& s) {
    ++s.pos;  // 'i'
    if (s.pos == s.in.size()) return s.fail(DecodeStatus::Truncated, "input ends inside an integer");
    const bool negative = s.in[s.pos] == '-';
    if (negative) ++s.pos;
    uint64_t magnitude = 0;
    // A minus sign allows a magnitude of 2^63, for INT64_MIN; without it the largest is 2^63 - 1.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    DecodeResult r = scanDigits(s, limit, magnitude);
    if (r.status != DecodeStatus::Complete) return r;
    if (negative && magnitude == 0) return s.fail(DecodeStatus::Invalid, "negative zero");
    if (s.in[s.pos] != 'e') return s.fail(DecodeStatus::Invalid, "integer not closed by 'e'");
    ++s.pos;
    return r;
}

DecodeResult scanString(Scan& s, std::string_view* content) {
    uint64_t length = 0;
    DecodeResult r = scanDigits(s, UINT64_MAX, length);
    if (r.status != DecodeStatus::Complete) return r;
    if (s.in[s.pos] != ':') return s.fail(DecodeStatus::Invalid, "string length not followed by ':'");
    ++s.pos;
    // Compares with the bytes left, because adding a huge length to pos could wrap. It also makes
    // the casts to size_t below lossless.
    if (length > s.in.size() - s.pos) return s.fail(DecodeStatus::Truncated, "input ends inside a string");
    if (content) *content = s.in.substr(s.pos, static_cast<size_t>(length));
    s.pos += static_cast<size_t>(length);
    return r;
}

DecodeResult scanValue(Scan& s, int depth) {
    if (s.pos == s.in.size()) return s.fail(DecodeStatus::Truncated, "input ends where a value should start");
    const char c = s.in[s.pos];
    if (c == 'i') return scanInteger(s);
    if (isDigit(c)) return scanString(s, nullptr);
    if (c != 'l' && c != 'd') return s.fail(DecodeStatus::Invalid, "not the start of a value");
    // Depth counts the enclosing containers, so 64 nested lists pass and the 65th is refused.
    // Integers and strings have returned by now and may sit inside the deepest list.
    if (depth >= kMaxDepth) return s.fail(DecodeStatus::Invalid, "nested too deeply");
    ++s.pos;
    std::string_view previousKey;
    bool first = true;
    while (true) {
        if (s.pos == s.in.size()) return s.fail(DecodeStatus::Truncated, "input ends inside a list or dictionary");
        if (s.in[s.pos] == 'e') {
            ++s.pos;
            return DecodeResult{DecodeStatus::Complete, s.pos, {}};
        }
        // A dictionary turn reads a key and then falls through to its value. The closing e is
        // accepted only before a key, so in d1:ae scanValue meets the e and reports it as invalid.
        if (c == 'd') {
            if (!isDigit(s.in[s.pos])) return s.fail(DecodeStatus::Invalid, "dictionary key is not a string");
            const size_t keyStart = s.pos;
            std::string_view key;
            DecodeResult r = scanString(s, &key);
            if (r.status != DecodeStatus::Complete) return r;
            // An empty first key equals the initial previousKey, so without the first flag it
            // would count as a repeat.
            if (!first && key <= previousKey) {
                // Points the offset at the start of the offending key instead of past it.
                s.pos = keyStart;
                return s.fail(DecodeStatus::Invalid, "dictionary keys not in ascending order or repeated");
            }
            previousKey = key;
            first = false;
        }
        DecodeResult r = scanValue(s, depth + 1);
        if (r.status != DecodeStatus::Complete) return r;
    }
}

// Length of the value at the start of already checked bytes.
size_t lengthOf(std::string_view checked) {
    Scan s{checked, 0};
    // The result can be ignored because parse accepted these bytes, and restarting at depth 0 is
    // never stricter than that check was. Bytes after the value are not looked at.
    scanValue(s, 0);
    return s.pos;
}

}  // namespace

DecodeResult BValue::parse(std::string_view input, BValue& out) {
    Scan s{input, 0};
    DecodeResult r = scanValue(s, 0);
    if (r.status != DecodeStatus::Complete) return r;
    if (s.pos != input.size()) return s.fail(DecodeStatus::Invalid, "bytes after the end of the value");
    out = BValue(input);
    return r;
}

BValue::Kind BValue::kind() const {
    if (raw_.empty()) return Kind::None;
    switch (raw_[0]) {
        case 'i': return Kind::Integer;
        case 'l': return Kind::List;
        case 'd': return Kind::Dictionary;
        default: return Kind::String;
    }
}

bool BValue::integer(int64_t& out) const {
    if (kind() != Kind::Integer) return false;
    size_t i = 1;
    const bool negative = raw_[i] == '-';
    if (negative) ++i;
    uint64_t magnitude = 0;
    // Needs no end or overflow test, since scanInteger has made sure of the closing e and the
    // range.
    for (; raw_[i] != 'e'; ++i) magnitude = magnitude * 10 + static_cast<uint64_t>(raw_[i] - '0');
    // Two's complement keeps INT64_MIN exact, which negating a signed value would not.
    out = static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
    return true;
}

bool BValue::string(std::string_view& out) const {
    if (kind() != Kind::String) return false;
    // The first colon ends the length, so later colons belong to the content.
    const size_t colon = raw_.find(':');
    out = raw_.substr(colon + 1);
    return true;
}

BValue BValue::find(std::string_view key) const {
    if (kind() != Kind::Dictionary) return BValue();
    Cursor cursor = items();
    std::string_view k;
    BValue v;
    while (cursor.next(k, v)) {
        if (k == key) return v;
        if (k > key) break;  // keys are ascending
    }
    return BValue();
}

BValue::Cursor BValue::items() const {
    const Kind k = kind();
    if (k != Kind::List && k != Kind::Dictionary) return Cursor(std::string_view());
    // Drops the l or d; the closing e stays and tells next where to stop.
    return Cursor(raw_.substr(1));
}

bool BValue::Cursor::next(BValue& item) {
    if (rest_.empty() || rest_[0] == 'e') return false;
    const size_t length = lengthOf(rest_);
    item = BValue(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return true;
}

// Takes two items per call, so it fits only a cursor over a dictionary. At the end, key and value
// keep their old contents.
bool BValue::Cursor::next(std::string_view& key, BValue& value) {
    BValue keyValue;
    if (!next(keyValue)) return false;
    keyValue.string(key);
    return next(value);
}

}  // namespace torrentreader
