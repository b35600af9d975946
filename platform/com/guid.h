// The text form of GUIDs, "{0E1606DD-1C46-11D4-B75C-52554C190C39}": formatting (upper-case hex, as COM
// writes it) and parsing (either case, braces required). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace com {

std::string GuidToString(const GUID& guid);
// False when the text is not exactly a braced GUID; *out is then unchanged.
bool GuidFromString(std::string_view text, GUID* out);

}  // namespace com

#ifndef _WIN32
// COM's own spellings over UTF-16 text (ole32's on Windows). StringFromGUID2 returns the characters written including the
// terminating zero, or 0 when the buffer is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size);
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);
#endif  // _WIN32
