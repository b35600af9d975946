// A small component used by the runtime's own tests and as a worked example of a component library:
// class ComSample.Echo with a dual interface (vtable and IDispatch).
#pragma once

#include "platform/com/com.h"

inline constexpr CLSID CLSID_ComSampleEcho{0x6A1F3C52, 0x0B7E, 0x4D21, {0x9E, 0x43, 0x15, 0x8C, 0x2D, 0x70, 0x41, 0xA9}};
inline constexpr IID IID_IComSampleEcho{0x6A1F3C53, 0x0B7E, 0x4D21, {0x9E, 0x43, 0x15, 0x8C, 0x2D, 0x70, 0x41, 0xA9}};

class IComSampleEcho : public IDispatch {
public:
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT get_Text(BSTR* text) = 0;
    virtual HRESULT put_Text(BSTR text) = 0;
    // Fails with the scripting-language error `number`.
    virtual HRESULT Fail(LONG number) = 0;

protected:
    ~IComSampleEcho() = default;
};
