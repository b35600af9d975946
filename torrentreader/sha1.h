// SHA-1 (FIPS 180-4) for the torrent reader's info hash. Each object hashes one message; objects share
// nothing, so separate objects may be used on separate threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace torrentreader {

class Sha1 {
public:
    using Digest = std::array<uint8_t, 20>;

    Sha1();
    void update(std::string_view bytes);
    // Completes the message; the object must not be updated afterwards.
    Digest finish();

    static Digest of(std::string_view bytes);
    // 40 lower-case hexadecimal digits.
    static std::string hex(const Digest& digest);

private:
    void block(const uint8_t* p);

    uint32_t h_[5];
    uint64_t length_ = 0;  // bytes so far
    uint8_t pending_[64];
    size_t pendingSize_ = 0;
};

}  // namespace torrentreader
