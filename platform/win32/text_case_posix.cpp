/*
 * Upper-cases each UTF-16 unit on its own, so the length never changes, with a UTF-8 locale
 * created once.
 */
#include "platform/win32/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace win32 {

std::u16string UpperCase(std::u16string_view text) {
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (unicode != static_cast<locale_t>(0)) {
            wint_t up = towupper_l(c, unicode);
            // A result above 0xFFFF would not fit one unit, so the character stays.
            if (up <= 0xFFFF) c = char16_t(up);
        } else if (c >= u'a' && c <= u'z') {
            c = char16_t(c - 32);
        }
    }
    return out;
}

}  // namespace win32
