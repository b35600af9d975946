// The one bencoding writer and reader of the tracker. encode writes canonical bytes; decode reads the
// value that starts at the first byte, with the lenient rules of the format (each element is taken to
// be as long as its own canonical encoding) and a bounded nesting depth (deeper input gives null).
// Views returned or taken here are never kept.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bencode/atom.h"

std::string encode(const Atom& atom);
// Appends the encoding to `out` (one buffer for a whole tree).
void encodeTo(const Atom& atom, std::string& out);
// Pieces of an encoding, for writers that put bencoded bytes together without building values:
// "i<value>e", "<length>:<bytes>", and the "<length>:" alone for writers that add the bytes later.
void appendBencodedInteger(std::string& out, int64_t value);
void appendBencodedString(std::string& out, std::string_view bytes);
inline void appendBencodedLength(std::string& out, std::size_t length) {
    char prefix[24];
    auto result = std::to_chars(prefix, prefix + sizeof prefix - 1, length);
    *result.ptr++ = ':';
    out.append(prefix, result.ptr);
}

// A fixed dictionary key as "<length>:<bytes>", made while compiling, so that writers of known keys
// never count a length by hand: BencodedKey("port").text() is "4:port".
template <std::size_t N>
class BencodedKey {
public:
    consteval explicit BencodedKey(const char (&key)[N]) {
        char digits[20] = {};
        std::size_t count = 0;
        std::size_t length = N - 1;
        do {
            digits[count++] = static_cast<char>('0' + length % 10);
            length /= 10;
        } while (length != 0);
        while (count != 0) bytes_[size_++] = digits[--count];
        bytes_[size_++] = ':';
        for (std::size_t i = 0; i + 1 < N; ++i) bytes_[size_++] = key[i];
    }
    constexpr std::string_view text() const { return std::string_view(bytes_, size_); }

private:
    char bytes_[N + 20] = {};
    std::size_t size_ = 0;
};

// A new tree owned by the caller, or null when no value can be read at the first byte.
std::unique_ptr<Atom> decode(std::string_view bytes);
// decode of a whole file's bytes; null when the file cannot be opened.
std::unique_ptr<Atom> decodeFile(const std::string& path);
// Every byte of the file in `bytes` (as many as could be read); false when it cannot be opened.
bool readFile(const std::string& path, std::string& bytes);

// Reads the dictionary at the first byte as decode does, but hands each pair to `take` as soon as
// it is read instead of keeping it, so a large dictionary never exists as one tree. A key that
// comes again is handed over again: decode would keep the later pair. False when decode would give
// null or a value that is no dictionary (pairs already handed over then count for nothing).
using PairSink = std::function<void(std::string_view key, std::unique_ptr<Atom> value)>;
bool decodeDictionaryPairs(std::string_view bytes, const PairSink& take);

inline constexpr int kMaxDecodeDepth = 256;
