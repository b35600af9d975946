/*
 * Copies the text and lets CharUpperBuffW upper-case the copy in place, keeping its length.
 */
#include "platform/win32/text_case.h"

#include <windows.h>

namespace win32 {

std::u16string UpperCase(std::u16string_view text) {
    std::u16string out(text);
    if (!out.empty()) CharUpperBuffW(reinterpret_cast<wchar_t*>(out.data()), DWORD(out.size()));
    return out;
}

}  // namespace win32
