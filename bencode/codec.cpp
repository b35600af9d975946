#include "bencode/codec.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/log.h"
#include "os/files.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t digitCount(std::size_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// One decode over one input, in two passes. Each element counts as long as its canonical encoding,
// so with lenient input (zero-padded length prefixes, loose integers) a list or dictionary ends
// before the bytes its elements read, and the next element starts inside them: the same lists and
// dictionaries are read again from each such start, the work growing with every level of nesting
// (an input of 2,327 bytes built over a million values before it was refused). So the first pass
// measures without building, and remembers each list and dictionary it measured by its start and
// depth: every one is measured once. Only a value whose measure succeeds is then built, and one
// whose tree would hold many more values than its input has bytes is refused. The last runs of
// digits and of zeros that were measured are remembered too, so long length prefixes are scanned
// once, never once per element that starts inside them.
class Decoder {
public:
    explicit Decoder(std::string_view input) : input_(input), lastE_(input.rfind('e')) {}

    // What the first pass learns of the value at a start: whether it can be read, its canonical
    // length, the missing-value lines reading it writes, and how many values building it makes.
    struct Measure {
        bool ok = false;
        std::size_t length = 0;
        std::uint64_t missing = 0;
        std::uint64_t work = 0;
    };

    // The most values a tree built from `size` bytes may hold: canonical input makes at most one
    // value per two bytes, so this bound is met only by input read again and again.
    static std::uint64_t workLimit(std::size_t size) { return 4 * static_cast<std::uint64_t>(size) + 1024; }

    Measure measureAt(std::size_t position, int depth) {
        Measure measure;
        if (position >= input_.size()) {
            return measure;
        }
        const char first = input_[position];
        if (first == 'i') {
            int64_t value = 0;
            if (integerAt(position, value)) {
                measure = {true, AtomLong(value).encodedLength(), 0, 1};
            }
            return measure;
        }
        if (isDigit(first)) {
            std::string_view bytes;
            if (stringAt(position, bytes, measure.length)) {
                measure.ok = true;
                measure.work = 1;
            }
            return measure;
        }
        if ((first != 'l' && first != 'd') || depth >= kMaxDecodeDepth) {
            return measure;
        }
        const std::uint64_t key = static_cast<std::uint64_t>(position) * (kMaxDecodeDepth + 1) + static_cast<std::uint64_t>(depth);
        if (const auto found = measured_.find(key); found != measured_.end()) {
            return found->second;
        }
        measure = first == 'l' ? measureList(position, depth + 1) : measureDictionary(position, depth + 1);
        measured_.emplace(key, measure);
        lastMeasuredStart_ = std::max(lastMeasuredStart_, position);
        return measure;
    }

    // A measure starts at or after where reading stands, so once reading has passed the start of
    // every list and dictionary measured so far none is asked for again: they are forgotten, and
    // the first pass over a large canonical input (a state file) holds only what it still needs.
    void forgetMeasuresBefore(std::size_t position) {
        if (!measured_.empty() && lastMeasuredStart_ < position) measured_.clear();
    }

    // Writes the missing-value lines a failed measure counted, at most one per input byte.
    void logMissing(std::uint64_t missing) const {
        for (std::uint64_t line = 0; line < missing && line < input_.size(); ++line) {
            Log::write("error decoding dictionary - last kv-pair missing value, ignoring last kv-pair");
        }
    }

    // The value at `position` when its measure allows it; the measure's lines are written when not.
    std::unique_ptr<Atom> measuredValueAt(std::size_t position, int depth, std::size_t& length) {
        const Measure measure = measureAt(position, depth);
        if (!measure.ok || measure.work > workLimit(input_.size())) {
            logMissing(measure.missing);
            return nullptr;
        }
        return decodeAt(position, depth, length);
    }

    // The value at `position` and, in `length`, its encodedLength, computed from its parts.
    std::unique_ptr<Atom> decodeAt(std::size_t position, int depth, std::size_t& length) {
        if (position >= input_.size()) {
            return nullptr;
        }
        char first = input_[position];
        if (first == 'i') {
            return decodeInteger(position, length);
        }
        if (isDigit(first)) {
            return decodeString(position, length);
        }
        if (first == 'l' || first == 'd') {
            if (depth >= kMaxDecodeDepth) {
                return nullptr;
            }
            return first == 'l' ? decodeList(position, depth + 1, length) : decodeDictionary(position, depth + 1, length);
        }
        return nullptr;
    }

private:
    static void add(std::uint64_t& total, std::uint64_t more) {
        total = total > std::numeric_limits<std::uint64_t>::max() - more ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + more;
    }

    Measure measureList(std::size_t position, int depth) {
        Measure list{true, 2, 0, 1};
        std::size_t at = position + 1;
        while (!(at < input_.size() && input_[at] == 'e')) {
            const Measure item = measureAt(at, depth);
            add(list.missing, item.missing);
            if (!item.ok) {
                list.ok = false;
                return list;
            }
            at += item.length;
            list.length += item.length;
            add(list.work, item.work);
        }
        return list;
    }

    // As decodeDictionary counts: a pair replaced by a later one with the same key leaves the
    // length, though building it still made its values.
    Measure measureDictionary(std::size_t position, int depth) {
        Measure dictionary{true, 2, 0, 1};
        std::map<std::string_view, std::size_t> pairLengths;
        std::size_t at = position + 1;
        while (!(at < input_.size() && input_[at] == 'e')) {
            const Measure key = measureAt(at, depth);
            add(dictionary.missing, key.missing);
            if (!key.ok || !isDigit(input_[at])) {
                dictionary.ok = false;
                return dictionary;
            }
            std::string_view keyBytes;
            std::size_t keyLength = 0;
            stringAt(at, keyBytes, keyLength);
            at += keyLength;
            add(dictionary.work, 1);
            if (at < input_.size() && input_[at] == 'e') {
                add(dictionary.missing, 1);
                continue;
            }
            const Measure value = measureAt(at, depth);
            add(dictionary.missing, value.missing);
            if (!value.ok) {
                dictionary.ok = false;
                return dictionary;
            }
            at += value.length;
            add(dictionary.work, value.work);
            auto [pair, inserted] = pairLengths.try_emplace(keyBytes, keyLength + value.length);
            if (!inserted) {
                dictionary.length -= pair->second;
                pair->second = keyLength + value.length;
            }
            dictionary.length += keyLength + value.length;
        }
        return dictionary;
    }

    // The integer at `position` ("i" ...); false when no "e" follows to end it.
    bool integerAt(std::size_t position, int64_t& value) {
        if (lastE_ == std::string_view::npos || lastE_ <= position) {
            return false;
        }
        // Reading stops at the first byte that is no white space, sign or digit, which is at the
        // latest the first "e"; so only the existence of an "e" further on needs checking.
        std::size_t i = position + 1;
        while (i < input_.size() && isWhiteSpace(input_[i])) {
            ++i;
        }
        bool negative = false;
        if (i < input_.size() && (input_[i] == '+' || input_[i] == '-')) {
            negative = input_[i] == '-';
            ++i;
        }
        std::size_t end = digitRunEnd(i);
        constexpr uint64_t kMaxPositive = uint64_t{std::numeric_limits<int64_t>::max()};
        if (negative) {
            uint64_t magnitude = readDigits(i, end, kMaxPositive + 1);
            value = magnitude > kMaxPositive ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
        } else {
            value = static_cast<int64_t>(readDigits(i, end, kMaxPositive));
        }
        return true;
    }

    // The string at `position`: its bytes (a view of the input) and canonical length.
    bool stringAt(std::size_t position, std::string_view& bytes, std::size_t& length) {
        std::size_t separator = digitRunEnd(position);
        if (separator >= input_.size()) {
            return false;
        }
        // Declared lengths beyond 32 bits read as "everything that is left".
        uint64_t declared = readDigits(position, separator, std::numeric_limits<int32_t>::max());
        std::size_t available = input_.size() - separator - 1;
        std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(declared, available));
        bytes = input_.substr(separator + 1, size);
        length = size + digitCount(size) + 1;
        return true;
    }

    // End of the run of digits that holds `position` (position itself when it is no digit).
    std::size_t digitRunEnd(std::size_t position) {
        if (position >= digitRunStart_ && position < digitRunEnd_) {
            return digitRunEnd_;
        }
        std::size_t end = position;
        while (end < input_.size() && isDigit(input_[end])) {
            ++end;
        }
        if (end > position) {
            digitRunStart_ = position;
            digitRunEnd_ = end;
        }
        return end;
    }

    std::size_t zeroRunEnd(std::size_t position) {
        if (position >= zeroRunStart_ && position < zeroRunEnd_) {
            return zeroRunEnd_;
        }
        std::size_t end = position;
        while (end < input_.size() && input_[end] == '0') {
            ++end;
        }
        if (end > position) {
            zeroRunStart_ = position;
            zeroRunEnd_ = end;
        }
        return end;
    }

    // The decimal digits from `begin` to `end`, saturated at `limit`.
    uint64_t readDigits(std::size_t begin, std::size_t end, uint64_t limit) {
        begin = std::min(zeroRunEnd(begin), end);
        // More than 19 significant digits exceed every limit used here.
        if (end - begin > 19) {
            return limit;
        }
        uint64_t value = 0;
        for (std::size_t i = begin; i < end; ++i) {
            value = value * 10 + static_cast<uint64_t>(input_[i] - '0');
        }
        return std::min(value, limit);
    }

    // "i", optional white space and sign, digits; anything else up to the first "e" is ignored.
    // Values beyond 64 bits saturate; no digits read as 0.
    std::unique_ptr<Atom> decodeInteger(std::size_t position, std::size_t& length) {
        int64_t value = 0;
        if (!integerAt(position, value)) {
            return nullptr;
        }
        auto atom = std::make_unique<AtomLong>(value);
        length = atom->encodedLength();
        return atom;
    }

    // Declared length, any one separator byte, then that many bytes or as many as are left.
    std::unique_ptr<Atom> decodeString(std::size_t position, std::size_t& length) {
        std::string_view bytes;
        if (!stringAt(position, bytes, length)) {
            return nullptr;
        }
        return std::make_unique<AtomString>(bytes);
    }

    std::unique_ptr<Atom> decodeList(std::size_t position, int depth, std::size_t& length) {
        auto list = std::make_unique<AtomList>();
        std::size_t total = 2;
        std::size_t at = position + 1;
        while (!(at < input_.size() && input_[at] == 'e')) {
            std::size_t itemLength = 0;
            std::unique_ptr<Atom> item = decodeAt(at, depth, itemLength);
            if (!item) {
                return nullptr;
            }
            at += itemLength;
            total += itemLength;
            list->addItem(std::move(item));
        }
        length = total;
        return list;
    }

    std::unique_ptr<Atom> decodeDictionary(std::size_t position, int depth, std::size_t& length) {
        auto dictionary = std::make_unique<AtomDictionary>();
        // Only the pairs that stay count: a pair replaced by a later one with the same key, and a
        // key whose value is missing, are left out, as the dictionary's own encodedLength does.
        std::size_t total = 2;
        const bool read = readPairs(position, depth, [&](std::unique_ptr<AtomString> key, std::size_t keyLength,
                                                         std::unique_ptr<Atom> value, std::size_t valueLength) {
            // A key above the last one (the canonical order) cannot replace a pair.
            const bool ascending = dictionary->isEmpty() ||
                                   std::string_view(dictionary->entries().rbegin()->key->value()) < key->value();
            if (const Atom* replaced = ascending ? nullptr : dictionary->getItem(key->value())) {
                total -= keyLength + replaced->encodedLength();
            }
            total += keyLength + valueLength;
            dictionary->setItem(std::move(key), std::move(value));
        });
        if (!read) {
            return nullptr;
        }
        length = total;
        return dictionary;
    }

public:
    // The pairs of the dictionary at `position`, each handed to `take` as it is read; false when
    // the dictionary cannot be read (decodeDictionary gives null). With `measureEach` (a dictionary
    // not measured as a whole) each key and value is measured before it is built.
    template <typename Take>
    bool readPairs(std::size_t position, int depth, Take&& take, bool measureEach = false) {
        std::size_t at = position + 1;
        while (!(at < input_.size() && input_[at] == 'e')) {
            std::size_t keyLength = 0;
            if (measureEach && at < input_.size() && !isDigit(input_[at])) {
                // No key: what reading it as a value would log, and the refusal.
                logMissing(measureAt(at, depth).missing);
                return false;
            }
            std::unique_ptr<Atom> key = decodeAt(at, depth, keyLength);
            if (!key || !key->isString()) {
                return false;
            }
            at += keyLength;
            if (at < input_.size() && input_[at] == 'e') {
                Log::write("error decoding dictionary - last kv-pair missing value, ignoring last kv-pair");
                continue;
            }
            std::size_t valueLength = 0;
            std::unique_ptr<Atom> value =
                measureEach ? measuredValueAt(at, depth, valueLength) : decodeAt(at, depth, valueLength);
            if (!value) {
                return false;
            }
            at += valueLength;
            take(std::unique_ptr<AtomString>(static_cast<AtomString*>(key.release())), keyLength, std::move(value),
                 valueLength);
            if (measureEach) forgetMeasuresBefore(at);
        }
        return true;
    }

private:
    std::string_view input_;
    std::size_t lastE_;
    std::size_t digitRunStart_ = 0;
    std::size_t digitRunEnd_ = 0;
    std::size_t zeroRunStart_ = 0;
    std::size_t zeroRunEnd_ = 0;
    // Lists and dictionaries measured, by start * (kMaxDecodeDepth + 1) + depth.
    std::unordered_map<std::uint64_t, Measure> measured_;
    std::size_t lastMeasuredStart_ = 0;
};

}  // namespace

void appendBencodedInteger(std::string& out, int64_t value) {
    char text[24];
    text[0] = 'i';
    char* end = std::to_chars(text + 1, text + sizeof text - 1, value).ptr;
    *end++ = 'e';
    out.append(text, end);
}

// The length prefix and the bytes in two appends: this runs for every key and string of a tree.
void appendBencodedString(std::string& out, std::string_view bytes) {
    appendBencodedLength(out, bytes.size());
    out.append(bytes);
}

void encodeTo(const Atom& atom, std::string& out) {
    if (atom.isInt()) {
        appendBencodedInteger(out, static_cast<const AtomInt&>(atom).value());
    } else if (atom.isLong()) {
        appendBencodedInteger(out, static_cast<const AtomLong&>(atom).value());
    } else if (atom.isString()) {
        appendBencodedString(out, static_cast<const AtomString&>(atom).value());
    } else if (atom.isList()) {
        const auto& list = static_cast<const AtomList&>(atom);
        out += 'l';
        for (std::size_t i = 0; i < list.size(); ++i) {
            encodeTo(*list.itemAt(i), out);
        }
        out += 'e';
    } else if (atom.isDictionary()) {
        out += 'd';
        for (const auto& entry : static_cast<const AtomDictionary&>(atom).entries()) {
            appendBencodedString(out, entry.key->value());
            encodeTo(*entry.value, out);
        }
        out += 'e';
    }
}

std::string encode(const Atom& atom) {
    // No reserve from encodedLength(): that walk would visit every node of the tree a second time.
    std::string out;
    encodeTo(atom, out);
    return out;
}

std::unique_ptr<Atom> decode(std::string_view bytes) {
    std::size_t length = 0;
    return Decoder(bytes).measuredValueAt(0, 0, length);
}

bool decodeDictionaryPairs(std::string_view bytes, const PairSink& take) {
    if (bytes.empty() || bytes[0] != 'd') {
        return false;
    }
    return Decoder(bytes).readPairs(
        0, 1,
        [&](std::unique_ptr<AtomString> key, std::size_t, std::unique_ptr<Atom> value, std::size_t) {
            take(key->value(), std::move(value));
        },
        true);
}

bool readFile(const std::string& path, std::string& bytes) { return os::readFile(path, bytes); }

std::unique_ptr<Atom> decodeFile(const std::string& path) {
    std::string bytes;
    return readFile(path, bytes) ? decode(bytes) : nullptr;
}
