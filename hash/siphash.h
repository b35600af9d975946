// SipHash-2-4: a keyed 64-bit hash of a short message, for values a client must not be able to
// forge or predict without the key (the UDP front's connection ids). Thread: any (no shared state).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

using SipHashKey = std::array<std::uint8_t, 16>;

// The hash of `message` under `key`, read as the little-endian number the algorithm yields.
std::uint64_t sipHash24(const SipHashKey& key, std::string_view message);
