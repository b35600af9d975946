// A script page for tests of components under a script host that has no ASP (cscript under Wine):
// the class Vossa.ScriptPage serves one request whose body is a file the test names, through the
// same ASP objects the CGI host serves. A script opens it, creates components with it as the ASP
// server does (create, then OnStartPage with the scripting context) or hands them `Context` itself,
// and reads what they wrote with `Output`. Test use only; one object per script, on its thread.
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/asp/page.h"
#include "platform/win32/codepage.h"

namespace {

// {6F2D8A41-3B7C-4E15-9A0D-5C1E7B2F9D31}
constexpr CLSID CLSID_ScriptPage{0x6F2D8A41, 0x3B7C, 0x4E15, {0x9A, 0x0D, 0x5C, 0x1E, 0x7B, 0x2F, 0x9D, 0x31}};
constexpr char kProgId[] = "Vossa.ScriptPage";
constexpr char kSource[] = "Vossa.ScriptPage";

std::atomic<long> liveObjects{0};

enum : DISPID { kOpen = 1, kContext, kCreateObject, kOutput, kEnd };
constexpr com::DispMember kMembers[] = {
    {"Open", kOpen}, {"Context", kContext}, {"CreateObject", kCreateObject}, {"Output", kOutput}, {"End", kEnd}};

class ScriptPage final : public com::Object<IDispatch> {
public:
    ScriptPage() : Object(IID_IDispatch, kMembers, &liveObjects) {}

    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) override {
        HRESULT hr = Call(member, params, result, argErr);
        return com::InvokeResult(hr, excep);
    }

private:
    HRESULT Call(DISPID member, DISPPARAMS* params, VARIANT* result, UINT* argErr) {
        com::Variant value;
        switch (member) {
            case kOpen: return Open(params, argErr);
            case kEnd:
                if (page_) page_->End();
                return S_OK;
            case kContext:
                if (!page_) return com::ReportScriptError(91, kSource);
                value = com::Variant::Dispatch(page_->Context());
                break;
            case kOutput:
                if (!page_) return com::ReportScriptError(91, kSource);
                value = com::Variant::Text16(win32::AnsiToWide(page_->Output()));
                break;
            case kCreateObject: {
                if (!page_) return com::ReportScriptError(91, kSource);
                com::Variant progId;
                HRESULT hr = com::ArgAs(params, 0, VT_BSTR, &progId, argErr);
                if (FAILED(hr)) return hr;
                com::Ptr<IDispatch> object;
                hr = page_->CreateObject(progId.Utf8(), object.Out());
                if (FAILED(hr)) return hr;
                value = com::Variant::Dispatch(object.get());
                break;
            }
            default: return DISP_E_MEMBERNOTFOUND;
        }
        if (result != nullptr) {
            VariantClear(result);
            *result = value;
            VariantInit(&value);
        }
        return S_OK;
    }

    // Open(bodyFile [, declaredLength]): the request's body is the file's bytes; its declared length
    // (TotalBytes) is the file's size unless given, so a test can announce more than it sends.
    HRESULT Open(DISPPARAMS* params, UINT* argErr) {
        com::Variant path, declared;
        HRESULT hr = com::ArgAs(params, 0, VT_BSTR, &path, argErr);
        if (SUCCEEDED(hr) && com::ArgGiven(params, 1)) hr = com::ArgAs(params, 1, VT_I4, &declared, argErr);
        if (FAILED(hr)) return hr;
        std::ifstream in(path.Utf8(), std::ios::binary);
        if (!in) return com::ReportScriptError(53, kSource);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const long long length = declared.vt == VT_I4 ? declared.lVal : static_cast<long long>(body.size());
        page_ = asp::Page::FromBytes(std::move(body), length);
        return S_OK;
    }

    std::unique_ptr<asp::Page> page_;
};

com::ClassFactory<ScriptPage> factory;

}  // namespace

COM_ENTRY_POINT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_ScriptPage) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}

COM_ENTRY_POINT HRESULT DllCanUnloadNow() { return liveObjects == 0 ? S_OK : S_FALSE; }

COM_ENTRY_POINT HRESULT DllRegisterServer() {
    return com::RegisterClass(CLSID_ScriptPage, kProgId, "Script page for component tests",
                              com::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer)), "Apartment");
}

COM_ENTRY_POINT HRESULT DllUnregisterServer() { return com::UnregisterClass(CLSID_ScriptPage, kProgId); }
