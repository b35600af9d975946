// A direct, unoptimised transcription of the decoding rules (every element read again from each
// start and measured with encodedLength()), for tests and the fuzz target to check the real decoder
// against. Counts the "missing value" lines instead of logging them, and the values each tree makes
// (a tree of more than Decoder's limit is refused). Reads views of the input, never copies of the
// rest of it; a budget of values made bounds a run, since reading again and again is what the rules
// say. Test support only.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "bencode/atom.h"
#include "bencode/codec.h"

namespace reference {

// What one run counts: the lines, and values made against the budget (exhausted: no answer).
struct Run {
    int missingValues = 0;
    std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
    bool exhausted = false;
};

// `work` counts the values the returned tree made, pairs a later key replaced among them.
inline std::unique_ptr<Atom> decodeText(std::string_view text, int depth, Run& run, std::uint64_t& work);

inline std::unique_ptr<Atom> decodeInteger(std::string_view text) {
    std::size_t e = text.find('e');
    if (e == std::string::npos) {
        return nullptr;
    }
    std::string_view inner = text.substr(1, e - 1);
    std::size_t i = 0;
    while (i < inner.size() && (inner[i] == ' ' || (inner[i] >= '\t' && inner[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < inner.size() && (inner[i] == '+' || inner[i] == '-')) {
        negative = inner[i] == '-';
        ++i;
    }
    // Saturating, as strtoll does.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; i < inner.size() && inner[i] >= '0' && inner[i] <= '9'; ++i) {
        uint64_t digit = static_cast<uint64_t>(inner[i] - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    int64_t value = negative ? (magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                                   : -static_cast<int64_t>(magnitude))
                             : static_cast<int64_t>(magnitude);
    return std::make_unique<AtomLong>(value);
}

inline std::unique_ptr<Atom> decodeString(std::string_view text) {
    std::size_t separator = text.find_first_not_of("0123456789");
    if (separator == std::string::npos) {
        return nullptr;
    }
    uint64_t declared = 0;
    for (std::size_t i = 0; i < separator; ++i) {
        declared = std::min<uint64_t>(declared * 10 + static_cast<uint64_t>(text[i] - '0'),
                                      std::numeric_limits<int32_t>::max());
    }
    return std::make_unique<AtomString>(text.substr(separator + 1, declared));
}

inline std::unique_ptr<Atom> decodeList(std::string_view text, int depth, Run& run, std::uint64_t& work) {
    auto list = std::make_unique<AtomList>();
    std::size_t at = 1;
    while (!(at < text.size() && text[at] == 'e')) {
        auto item = decodeText(at < text.size() ? text.substr(at) : std::string_view(), depth, run, work);
        if (!item) {
            return nullptr;
        }
        at += item->encodedLength();
        list->addItem(std::move(item));
    }
    return list;
}

inline std::unique_ptr<Atom> decodeDictionary(std::string_view text, int depth, Run& run, std::uint64_t& work) {
    auto dictionary = std::make_unique<AtomDictionary>();
    std::size_t at = 1;
    while (!(at < text.size() && text[at] == 'e')) {
        auto key = decodeText(at < text.size() ? text.substr(at) : std::string_view(), depth, run, work);
        if (!key || !key->isString()) {
            return nullptr;
        }
        at += key->encodedLength();
        if (at < text.size() && text[at] == 'e') {
            ++run.missingValues;
            continue;
        }
        auto value = decodeText(at < text.size() ? text.substr(at) : std::string_view(), depth, run, work);
        if (!value) {
            return nullptr;
        }
        at += value->encodedLength();
        dictionary->setItem(std::unique_ptr<AtomString>(static_cast<AtomString*>(key.release())), std::move(value));
    }
    return dictionary;
}

inline std::unique_ptr<Atom> decodeText(std::string_view text, int depth, Run& run, std::uint64_t& work) {
    if (text.empty() || run.exhausted) {
        return nullptr;
    }
    if (run.budget == 0) {
        run.exhausted = true;
        return nullptr;
    }
    --run.budget;
    ++work;
    char first = text[0];
    if (first == 'i') {
        return decodeInteger(text);
    }
    if (first >= '0' && first <= '9') {
        return decodeString(text);
    }
    if ((first == 'l' || first == 'd') && depth < kMaxDecodeDepth) {
        return first == 'l' ? decodeList(text, depth + 1, run, work) : decodeDictionary(text, depth + 1, run, work);
    }
    return nullptr;
}

// The value of `text` as the rules read it; null also when the run exhausted its budget.
inline std::unique_ptr<Atom> decode(std::string_view text, Run& run) {
    std::uint64_t work = 0;
    std::unique_ptr<Atom> atom = decodeText(text, 0, run, work);
    // Canonical input makes at most one value per two bytes; a tree far beyond that is refused.
    if (atom && work > 4 * static_cast<std::uint64_t>(text.size()) + 1024) {
        atom.reset();
    }
    return atom;
}

inline std::unique_ptr<Atom> decode(const std::string& text, int& missingValues) {
    Run run;
    std::unique_ptr<Atom> atom = decode(std::string_view(text), run);
    missingValues = run.missingValues;
    return atom;
}

}  // namespace reference
