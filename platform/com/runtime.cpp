/*
 * Turns a UTF-8 ProgID into a live object by way of the class lookup and CoCreateInstance, and
 * settles which error the caller sees. An error recorded during creation wins; otherwise a failure
 * in either step becomes the general script error.
 */
#include "platform/com/runtime.h"

#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"

namespace com {

HRESULT ClsidFromProgId(std::string_view progId, CLSID* clsid) {
    if (clsid == nullptr) return E_INVALIDARG;
    if (progId.empty()) return CO_E_CLASSSTRING;
    std::u16string text = Utf16FromUtf8(progId);
    return CLSIDFromProgID(Ole(text.c_str()), clsid);
}

HRESULT CreateObject(std::string_view progId, IDispatch** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    CLSID clsid;
    HRESULT hr = ClsidFromProgId(progId, &clsid);
    if (SUCCEEDED(hr)) {
        // Without this, an error left by an earlier call would pass for one reported by this
        // creation.
        ClearErrorInfo();
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(object));
        // A class whose creation reported its own error (the object's start failed) keeps it.
        ErrorInfo own;
        if (FAILED(hr) && GetErrorInfo(&own)) {
            SetErrorInfo(own.number, own.source, own.description);
            return own.number;
        }
    }
    if (FAILED(hr)) return ReportScriptError(429, "CreateObject");
    return S_OK;
}

}  // namespace com
