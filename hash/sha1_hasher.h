// SHA-1 digests (FIPS 180-1) and their text forms; the tracker uses it for torrents' info hashes.
// Not reentrant: the block transform works in one process-wide workspace, so only one hasher may be
// inside update or finalize at a time. Thread: the loop thread.
#pragma once

#include <cstdint>

class Sha1Hasher {
public:
    Sha1Hasher();
    virtual ~Sha1Hasher();

    void reset();
    void update(const uint8_t* data, uint32_t length);
    // Completes the message, fills the digest and clears the working fields.
    void finalize();
    // Type 0: 40 lowercase hex digits (buffer of 41); type 1: 20 decimal numbers separated by blanks
    // (buffer of 80); other types: "Error: Unknown report type!" (buffer of 28).
    void reportHash(char* buffer, uint8_t reportType) const;
    const uint8_t* digest() const { return digest_; }

private:
    void transform(const uint8_t block[64]);

    uint32_t state_[5];
    uint32_t count_[2];  // message bits, low word first
    uint8_t buffer_[64];
    uint8_t digest_[20];
};
