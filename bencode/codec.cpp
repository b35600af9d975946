#include "bencode/codec.h"

#include <charconv>
#include <cstdint>
#include <limits>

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

// One decode over one input. Element starts only move forward, so the last run of digits and the
// last run of zeros that were measured are remembered: lenient input (long length prefixes, leading
// zeros) is then scanned once in all, never once per element that starts inside it.
class Decoder {
public:
    explicit Decoder(std::string_view input) : input_(input), lastE_(input.rfind('e')) {}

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
        if (lastE_ == std::string_view::npos || lastE_ <= position) {
            return nullptr;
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
        int64_t value;
        if (negative) {
            uint64_t magnitude = readDigits(i, end, kMaxPositive + 1);
            value = magnitude > kMaxPositive ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
        } else {
            value = static_cast<int64_t>(readDigits(i, end, kMaxPositive));
        }
        auto atom = std::make_unique<AtomLong>(value);
        length = atom->encodedLength();
        return atom;
    }

    // Declared length, any one separator byte, then that many bytes or as many as are left.
    std::unique_ptr<Atom> decodeString(std::size_t position, std::size_t& length) {
        std::size_t separator = digitRunEnd(position);
        if (separator >= input_.size()) {
            return nullptr;
        }
        // Declared lengths beyond 32 bits read as "everything that is left".
        uint64_t declared = readDigits(position, separator, std::numeric_limits<int32_t>::max());
        std::size_t available = input_.size() - separator - 1;
        std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(declared, available));
        auto atom = std::make_unique<AtomString>(input_.substr(separator + 1, size));
        length = size + digitCount(size) + 1;
        return atom;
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
    // the dictionary cannot be read (decodeDictionary gives null).
    template <typename Take>
    bool readPairs(std::size_t position, int depth, Take&& take) {
        std::size_t at = position + 1;
        while (!(at < input_.size() && input_[at] == 'e')) {
            std::size_t keyLength = 0;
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
            std::unique_ptr<Atom> value = decodeAt(at, depth, valueLength);
            if (!value) {
                return false;
            }
            at += valueLength;
            take(std::unique_ptr<AtomString>(static_cast<AtomString*>(key.release())), keyLength, std::move(value),
                 valueLength);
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
    return Decoder(bytes).decodeAt(0, 0, length);
}

bool decodeDictionaryPairs(std::string_view bytes, const PairSink& take) {
    if (bytes.empty() || bytes[0] != 'd') {
        return false;
    }
    return Decoder(bytes).readPairs(0, 1, [&](std::unique_ptr<AtomString> key, std::size_t,
                                              std::unique_ptr<Atom> value, std::size_t) {
        take(key->value(), std::move(value));
    });
}

bool readFile(const std::string& path, std::string& bytes) { return os::readFile(path, bytes); }

std::unique_ptr<Atom> decodeFile(const std::string& path) {
    std::string bytes;
    return readFile(path, bytes) ? decode(bytes) : nullptr;
}
