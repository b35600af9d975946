// The Active Server Pages objects a component sees: the scripting context of a page and its request
// and response objects, as dual interfaces (vtable and IDispatch by the names below). This header is
// the "ASP type library" a component imports; the host that implements them is page.h.
#pragma once

#include "platform/com/com.h"

inline constexpr IID IID_IScriptingContext{0x3C0A5E10, 0x51D2, 0x4B8E, {0x8F, 0x31, 0x27, 0xC4, 0x0A, 0x9B, 0x61, 0x01}};
inline constexpr IID IID_IRequest{0x3C0A5E11, 0x51D2, 0x4B8E, {0x8F, 0x31, 0x27, 0xC4, 0x0A, 0x9B, 0x61, 0x01}};
inline constexpr IID IID_IResponse{0x3C0A5E12, 0x51D2, 0x4B8E, {0x8F, 0x31, 0x27, 0xC4, 0x0A, 0x9B, 0x61, 0x01}};

// Request: "TotalBytes" (property get), "BinaryRead" (method).
class IRequest : public IDispatch {
public:
    // The declared length of the request body (CONTENT_LENGTH).
    virtual HRESULT get_TotalBytes(LONG* total) = 0;
    // Reads up to *count bytes of the body (in and out: the number actually read) into a byte array
    // (VT_ARRAY|VT_UI1, lower bound 0). Fewer bytes come back when the client sent fewer.
    virtual HRESULT BinaryRead(VARIANT* count, VARIANT* data) = 0;

protected:
    ~IRequest() = default;
};

// Response: "Write" (method).
class IResponse : public IDispatch {
public:
    // Appends the text (converted to the response's code page) to the page's output.
    virtual HRESULT Write(VARIANT text) = 0;

protected:
    ~IResponse() = default;
};

// ScriptingContext: "Request", "Response" (property gets).
class IScriptingContext : public IDispatch {
public:
    virtual HRESULT get_Request(IRequest** request) = 0;
    virtual HRESULT get_Response(IResponse** response) = 0;

protected:
    ~IScriptingContext() = default;
};
