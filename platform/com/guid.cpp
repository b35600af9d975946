/*
 * Converts GUIDs to and from their braced text. GuidFromString checks the length and punctuation
 * first and then reads each field through ReadHex at a fixed position.
 */
#include "platform/com/guid.h"

#include <cstdio>

namespace com {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos]; false on a non-hex byte.
bool ReadHex(std::string_view text, std::size_t pos, int digits, std::uint32_t* value) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        // There is no bounds check here: the caller must have made sure that pos + digits lies
        // within the text.
        int h = HexValue(text[pos + i]);
        if (h < 0) return false;
        v = (v << 4) | std::uint32_t(h);
    }
    *value = v;
    return true;
}

}  // namespace

std::string GuidToString(const GUID& g) {
    // Room for the 38 characters and the terminating zero.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool GuidFromString(std::string_view text, GUID* out) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-')
        return false;
    // Fields are gathered in a local value, so a bad digit near the end leaves *out unchanged.
    GUID g{};
    std::uint32_t v = 0;
    if (!ReadHex(text, 1, 8, &v)) return false;
    g.Data1 = v;
    if (!ReadHex(text, 10, 4, &v)) return false;
    g.Data2 = std::uint16_t(v);
    if (!ReadHex(text, 15, 4, &v)) return false;
    g.Data3 = std::uint16_t(v);
    // The steps are two digits wide except from 22 to 25, which skips the dash at 24.
    static constexpr std::size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, kBytePos[i], 2, &v)) return false;
        g.Data4[i] = std::uint8_t(v);
    }
    *out = g;
    return true;
}

}  // namespace com
