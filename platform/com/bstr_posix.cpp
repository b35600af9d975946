/*
 * Implements BSTRs over malloc: the allocators share one routine that lays out prefix, data and
 * terminator, and freeing and measuring step back from the data to the prefix.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);

BSTR AllocateBytes(const void* source, std::size_t bytes) {
    // Callers widen to size_t before multiplying, so 0x40000000 characters arrive as 0x80000000
    // bytes and give null.
    if (bytes > 0x7FFFFFF0u) return nullptr;
    // The extra byte serves odd lengths: after 3 bytes of data, the character at offset 4 is still
    // a whole zero.
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR) + 1));
    if (block == nullptr) return nullptr;
    std::uint32_t length = std::uint32_t(bytes);
    std::memcpy(block, &length, kPrefix);
    if (source != nullptr)
        std::memcpy(block + kPrefix, source, bytes);
    else
        std::memset(block + kPrefix, 0, bytes);
    // Zero terminator for both byte and character views (byte length may be odd).
    std::memset(block + kPrefix + bytes, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(block + kPrefix);
}

}  // namespace

BSTR SysAllocString(LPCOLESTR text) {
    if (text == nullptr) return nullptr;
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return AllocateBytes(text, n * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(LPCOLESTR text, UINT length) {
    return AllocateBytes(text, std::size_t(length) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) { return AllocateBytes(bytes, length); }

void SysFreeString(BSTR text) {
    if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

UINT SysStringByteLen(BSTR text) {
    if (text == nullptr) return 0;
    std::uint32_t length;
    std::memcpy(&length, reinterpret_cast<unsigned char*>(text) - kPrefix, kPrefix);
    return length;
}

// Division rounds down, so 5 bytes count as 2 characters.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

