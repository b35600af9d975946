// A direct, unoptimised transcription of the decoding rules (copies of the rest of the input, every
// element measured with encodedLength()), for tests and the fuzz target to check the real decoder
// against. Counts the "missing value" lines instead of logging them. Test support only.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "bencode/atom.h"
#include "bencode/codec.h"

namespace reference {

inline std::unique_ptr<Atom> decodeText(const std::string& text, int depth, int& missingValues);

inline std::unique_ptr<Atom> decodeInteger(const std::string& text) {
    std::size_t e = text.find('e');
    if (e == std::string::npos) {
        return nullptr;
    }
    std::string inner = text.substr(1, e - 1);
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

inline std::unique_ptr<Atom> decodeString(const std::string& text) {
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

inline std::unique_ptr<Atom> decodeList(const std::string& text, int depth, int& missingValues) {
    auto list = std::make_unique<AtomList>();
    std::size_t at = 1;
    while (!(at < text.size() && text[at] == 'e')) {
        auto item = decodeText(at < text.size() ? text.substr(at) : std::string(), depth, missingValues);
        if (!item) {
            return nullptr;
        }
        at += item->encodedLength();
        list->addItem(std::move(item));
    }
    return list;
}

inline std::unique_ptr<Atom> decodeDictionary(const std::string& text, int depth, int& missingValues) {
    auto dictionary = std::make_unique<AtomDictionary>();
    std::size_t at = 1;
    while (!(at < text.size() && text[at] == 'e')) {
        auto key = decodeText(at < text.size() ? text.substr(at) : std::string(), depth, missingValues);
        if (!key || !key->isString()) {
            return nullptr;
        }
        at += key->encodedLength();
        if (at < text.size() && text[at] == 'e') {
            ++missingValues;
            continue;
        }
        auto value = decodeText(at < text.size() ? text.substr(at) : std::string(), depth, missingValues);
        if (!value) {
            return nullptr;
        }
        at += value->encodedLength();
        dictionary->setItem(std::unique_ptr<AtomString>(static_cast<AtomString*>(key.release())), std::move(value));
    }
    return dictionary;
}

inline std::unique_ptr<Atom> decodeText(const std::string& text, int depth, int& missingValues) {
    if (text.empty()) {
        return nullptr;
    }
    char first = text[0];
    if (first == 'i') {
        return decodeInteger(text);
    }
    if (first >= '0' && first <= '9') {
        return decodeString(text);
    }
    if ((first == 'l' || first == 'd') && depth < kMaxDecodeDepth) {
        return first == 'l' ? decodeList(text, depth + 1, missingValues) : decodeDictionary(text, depth + 1, missingValues);
    }
    return nullptr;
}

inline std::unique_ptr<Atom> decode(const std::string& text, int& missingValues) {
    missingValues = 0;
    return decodeText(text, 0, missingValues);
}

}  // namespace reference
