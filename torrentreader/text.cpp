/*
 * Converts through the shared unicode helpers; the lambda gives an invalid byte the code unit of
 * equal value, 0xE9 becoming U+00E9.
 */
#include "torrentreader/text.h"

#include "platform/unicode/utf8.h"

namespace torrentreader {

std::u16string utf8ToUtf16(std::string_view bytes) {
    return unicode::Utf16FromUtf8(bytes, [](unsigned char byte) { return char16_t(byte); });
}

std::string utf16ToUtf8(std::u16string_view text) { return unicode::Utf8FromUtf16(text); }

}  // namespace torrentreader
