// What torprobe knows of the outside TorrentReader component: its class and interface identifiers and
// the order and types of the interface's ten members, called through the vtable (early binding).
#pragma once

#include "platform/com/com.h"

// Declared as an imported type library would declare it: in the global namespace under the
// interface's own name, so that it is the same C++ type as the component's implementation derives from.
class ITorrentReader;

namespace torprobe {

inline constexpr CLSID CLSID_TorrentReader{
    0x83359FF9, 0xCA9F, 0x4EF9, {0x8F, 0x58, 0xBC, 0xDC, 0xA3, 0x47, 0xE9, 0x61}};
inline constexpr IID IID_ITorrentReader{
    0x1D511157, 0x054C, 0x4FDB, {0xA3, 0x32, 0x2D, 0x16, 0xC8, 0x20, 0xE8, 0xFE}};

}  // namespace torprobe

class ITorrentReader : public IDispatch {
public:
    virtual HRESULT get_Announce(BSTR* value) = 0;    // 1: shown in Text2
    virtual HRESULT get_Name(BSTR* value) = 0;        // 2: shown in Text1
    virtual HRESULT get_InfoHash(BSTR* value) = 0;    // 3: shown in Text4
    virtual HRESULT get_FileCount(LONG* value) = 0;   // 4: shown in Text3
    virtual HRESULT Load(BSTR path) = 0;              // 5: Command1 loads
    virtual HRESULT Parse() = 0;                      // 6: Command2's second step
    virtual HRESULT get_TotalSize(BSTR* value) = 0;   // 7: shown in Text5
    virtual HRESULT Open(BSTR path) = 0;              // 8: Command2's first step
    virtual HRESULT get_Status(LONG* value) = 0;      // 9: first message box
    virtual HRESULT get_StatusText(BSTR* value) = 0;  // 10: second message box

protected:
    ~ITorrentReader() = default;
};
