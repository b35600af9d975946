/*
 * Links text conversion to BSTR allocation, with UTF-16 as the step between UTF-8 and a BSTR.
 */
#include "platform/com/bstr.h"

#include "platform/unicode/utf8.h"

namespace com {

std::u16string Utf16FromUtf8(std::string_view utf8) { return unicode::Utf16FromUtf8(utf8); }
std::string Utf8FromUtf16(std::u16string_view text) { return unicode::Utf8FromUtf16(text); }
// Passing the length keeps zeros inside the text.
BSTR BstrFromUtf16(std::u16string_view text) { return SysAllocStringLen(Ole(text.data()), UINT(text.size())); }
BSTR BstrFromUtf8(std::string_view utf8) { return BstrFromUtf16(Utf16FromUtf8(utf8)); }
std::string Utf8FromBstr(BSTR text) { return Utf8FromUtf16(View(text)); }

}  // namespace com
