/*
 * Puts the UTF-16 functions on top of the narrow text conversion, which works because the text
 * form of a GUID is pure ASCII.
 */
#include "platform/com/guid.h"

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size) {
    std::string text = com::GuidToString(guid);
    if (buffer == nullptr || size < int(text.size()) + 1) return 0;
    for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = OLECHAR(text[i]);
    buffer[text.size()] = 0;
    return int(text.size()) + 1;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
    std::string narrow;
    for (LPCOLESTR p = text; *p != 0; ++p) {
        // Without the first test, narrowing could turn 0x0141 into the valid digit A. The second
        // stops overlong text early.
        if (*p > 0x7F || narrow.size() > 38) return CO_E_CLASSSTRING;
        narrow.push_back(char(*p));
    }
    return com::GuidFromString(narrow, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
    HRESULT hr = CLSIDFromString(text, iid);
    // Only the code for malformed text differs from CLSIDFromString.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
