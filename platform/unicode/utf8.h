// UTF-8 <-> UTF-16, the one conversion of the platform stand-ins and the components (the system's
// own, as the operating system would offer it). Callers differ only in what becomes of a byte that is
// not valid UTF-8 and of an unpaired surrogate, so each passes its rule. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace unicode {

// The one UTF-16 unit that stands for a byte that is not part of a valid sequence (overlong forms,
// encoded surrogates, values past U+10FFFF, cut or stray bytes); the next byte is read afresh.
using InvalidByteRule = char16_t (*)(unsigned char byte);
// Appends what stands for a surrogate without its partner.
using UnpairedSurrogateRule = void (*)(char16_t unit, std::string& out);

// U+FFFD for a bad byte; U+FFFD (EF BF BD) for an unpaired surrogate.
char16_t ReplaceInvalidByte(unsigned char byte);
void ReplaceUnpairedSurrogate(char16_t unit, std::string& out);

std::u16string Utf16FromUtf8(std::string_view bytes, InvalidByteRule invalid = ReplaceInvalidByte);
std::string Utf8FromUtf16(std::u16string_view text,
                          UnpairedSurrogateRule unpaired = ReplaceUnpairedSurrogate);

}  // namespace unicode
