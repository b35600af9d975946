/*
 * Computes a SHA-1 digest of a message that arrives in pieces. update counts the bits and gathers
 * bytes in buffer_, and each full 64-byte block goes through transform, which folds it into
 * state_. finalize sends the padding and the length through update as well, copies state_ into
 * digest_ and then overwrites the working fields. reportHash only reads digest_, so it shows zeros
 * until finalize has run, and reset must come before a second message.
 */
#include "hash/sha1_hasher.h"

#include <cstdio>
#include <cstring>

namespace {

// The one block workspace of the process: the transform runs on a copy of the block here.
uint32_t workspace[16];

// bits must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value.
uint32_t rotateLeft(uint32_t value, unsigned bits) { return (value << bits) | (value >> (32 - bits)); }

}  // namespace

Sha1Hasher::Sha1Hasher() { reset(); }

Sha1Hasher::~Sha1Hasher() { reset(); }

void Sha1Hasher::reset() {
    state_[0] = 0x67452301u;
    state_[1] = 0xEFCDAB89u;
    state_[2] = 0x98BADCFEu;
    state_[3] = 0x10325476u;
    state_[4] = 0xC3D2E1F0u;
    count_[0] = 0;
    count_[1] = 0;
    std::memset(buffer_, 0, sizeof buffer_);
    std::memset(digest_, 0, sizeof digest_);
}

void Sha1Hasher::transform(const uint8_t block[64]) {
    for (int i = 0; i < 16; ++i) {
        // Words are read high byte first whatever the machine's byte order: 61 62 63 80 becomes
        // 0x61626380.
        workspace[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
                       uint32_t{block[4 * i + 3]};
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t w;
        if (t < 16) {
            w = workspace[t];
        } else {
            // The message schedule rolls through the 16 words of the workspace.
            w = rotateLeft(workspace[(t + 13) & 15] ^ workspace[(t + 8) & 15] ^ workspace[(t + 2) & 15] ^ workspace[t & 15], 1);
            workspace[t & 15] = w;
        }
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t next = rotateLeft(a, 5) + f + e + k + w;
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    std::memset(workspace, 0, sizeof workspace);
}

void Sha1Hasher::update(const uint8_t* data, uint32_t length) {
    uint32_t position = (count_[0] >> 3) & 63;
    uint32_t previousLow = count_[0];
    count_[0] += length << 3;
    // A sum smaller than before means the low word wrapped, so one is carried.
    if (count_[0] < previousLow) {
        ++count_[1];
    }
    // The three bits that length << 3 pushed out belong to the high word.
    count_[1] += length >> 29;

    uint32_t done = 0;
    // With 60 bytes buffered and 10 new ones, 4 complete the block and the other 6 start the next
    // at position 0.
    if (position + length > 63) {
        done = 64 - position;
        std::memcpy(buffer_ + position, data, done);
        transform(buffer_);
        for (; done + 63 < length; done += 64) {
            transform(data + done);
        }
        position = 0;
    }
    if (length > done) {
        std::memcpy(buffer_ + position, data + done, length - done);
    }
}

void Sha1Hasher::finalize() {
    uint8_t bitCount[8];
    // The length is captured before padding, because the update calls below keep raising count_.
    // The high word goes first.
    for (int i = 0; i < 8; ++i) {
        bitCount[i] = static_cast<uint8_t>(count_[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    }
    const uint8_t marker = 0x80;
    const uint8_t zero = 0;
    update(&marker, 1);
    // In bits, 504 masks the position within a block and 448 is byte 56, so the 8 length bytes end
    // exactly on a block boundary and trigger the last transform.
    while ((count_[0] & 504) != 448) {
        update(&zero, 1);
    }
    update(bitCount, 8);
    for (int i = 0; i < 20; ++i) {
        digest_[i] = static_cast<uint8_t>(state_[i >> 2] >> ((3 - (i & 3)) * 8));
    }
    // Leave no message data behind, in the object or in the workspace.
    std::memset(buffer_, 0, sizeof buffer_);
    std::memset(state_, 0, sizeof state_);
    std::memset(count_, 0, sizeof count_);
    std::memset(bitCount, 0, sizeof bitCount);
    transform(buffer_);
}

void Sha1Hasher::reportHash(char* buffer, uint8_t reportType) const {
    if (reportType == 0) {
        for (int i = 0; i < 20; ++i) {
            // Each call's terminator is overwritten by the next pair of digits.
            std::snprintf(buffer + 2 * i, 3, "%02x", digest_[i]);
        }
        buffer[40] = '\0';
    } else if (reportType == 1) {
        int at = std::snprintf(buffer, 4, "%u", digest_[0]);
        for (int i = 1; i < 20; ++i) {
            at += std::snprintf(buffer + at, 5, " %u", digest_[i]);
        }
    } else {
        std::strcpy(buffer, "Error: Unknown report type!");
    }
}
