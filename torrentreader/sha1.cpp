/*
 * Computes SHA-1 over a message delivered in pieces. update hashes full 64-byte blocks through
 * block and keeps the remainder in pending_; finish pads through the same update and reads the
 * digest out of h_; of runs the whole sequence for one string. Between calls pendingSize_ stays
 * below 64, which finish relies on to choose its padding.
 */
#include "torrentreader/sha1.h"

#include <cstring>

namespace torrentreader {
namespace {

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Sha1::Sha1() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}, pending_{} {}

void Sha1::block(const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        // Joined big-endian by shifts, so the host's byte order does not matter.
        w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
               uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

void Sha1::update(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    length_ += n;
    if (pendingSize_ > 0) {
        // Tops up the waiting block: with 60 bytes pending and 10 arriving, take is 4, the block
        // is hashed and 6 bytes go on to the code below.
        const size_t take = n < 64 - pendingSize_ ? n : 64 - pendingSize_;
        std::memcpy(pending_ + pendingSize_, p, take);
        pendingSize_ += take;
        p += take;
        n -= take;
        if (pendingSize_ < 64) return;
        block(pending_);
        pendingSize_ = 0;
    }
    for (; n >= 64; p += 64, n -= 64) block(p);
    if (n > 0) std::memcpy(pending_, p, n);
    pendingSize_ = n;
}

Sha1::Digest Sha1::finish() {
    // Read before the padding goes through update, which adds to length_.
    const uint64_t bits = length_ * 8;
    uint8_t tail[72] = {0x80};
    // Pads to 56 bytes modulo 64, leaving 8 for the bit count: 55 pending gives 1 byte of padding,
    // 56 gives 64, so tail needs at most 72.
    const size_t padding = pendingSize_ < 56 ? 56 - pendingSize_ : 120 - pendingSize_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(std::string_view(reinterpret_cast<const char*>(tail), padding + 8));
    Digest digest;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
    }
    return digest;
}

Sha1::Digest Sha1::of(std::string_view bytes) {
    Sha1 sha;
    sha.update(bytes);
    return sha.finish();
}

std::string Sha1::hex(const Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    for (uint8_t b : digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace torrentreader
