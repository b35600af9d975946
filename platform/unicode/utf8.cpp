/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Decoding tries a sequence at the
 * front of the remaining bytes; if none is valid there, one byte goes to the caller's rule and
 * decoding resumes at the next. Encoding joins surrogate pairs and hands lone surrogates to the
 * caller's rule.
 */
#include "platform/unicode/utf8.h"

#include <cstddef>

namespace unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
bool IsHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Length of the valid sequence at the start of `s` (not empty) and its code point, or 0 when the
// first byte does not start one.
std::size_t DecodeOne(std::string_view s, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    std::size_t extra;
    char32_t least;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. least is the
    // smallest code point that needs this length.
    if (lead >= 0xC2 && lead < 0xE0) {
        extra = 1, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        extra = 2, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, least = 0x10000;
    } else {
        return 0;
    }
    if (s.size() <= extra) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra
    // bytes. E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(s[k]);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    // E0 9F BF gives 0x7FF, below 0x800, so it is overlong; F4 90 80 80 gives 0x110000, past the
    // last code point.
    if (cp < least || cp > 0x10FFFF || IsSurrogate(cp)) return 0;
    return extra + 1;
}

void AppendUtf16(char32_t cp, std::u16string& out) {
    if (cp >= 0x10000) {
        // U+1F3B5 leaves 0xF3B5, whose top bits 0x3C give D83C and low ten bits 0x3B5 give DFB5.
        cp -= 0x10000;
        out.push_back(char16_t(0xD800 + (cp >> 10)));
        out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(char16_t(cp));
    }
}

void AppendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

char16_t ReplaceInvalidByte(unsigned char) { return char16_t(kReplacement); }

void ReplaceUnpairedSurrogate(char16_t, std::string& out) { AppendUtf8(kReplacement, out); }

std::u16string Utf16FromUtf8(std::string_view bytes, InvalidByteRule invalid) {
    std::u16string out;
    // Enough for any input, as no byte yields more than one unit and four-byte sequences yield
    // two.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t cp = 0;
        std::size_t length = DecodeOne(bytes, cp);
        if (length == 0) {
            out.push_back(invalid(static_cast<unsigned char>(bytes[0])));
            length = 1;
        } else {
            AppendUtf16(cp, out);
        }
        bytes.remove_prefix(length);
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view text, UnpairedSurrogateRule unpaired) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (IsHighSurrogate(cp) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // Reverses AppendUtf16: D83C DFB5 gives 0x10000 + 0xF000 + 0x3B5 = 0x1F3B5.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsSurrogate(cp)) {
            unpaired(text[i], out);
            // The rule has already written its output; going on would also encode the surrogate,
            // which is not valid UTF-8.
            continue;
        }
        AppendUtf8(cp, out);
    }
    return out;
}

}  // namespace unicode
