/*
 * A small component with one class, served through the four exported entry points the runtime
 * looks up by name. DllGetClassObject hands out the static factory, which creates Echo objects;
 * script calls then arrive at Invoke, which converts the arguments and forwards to the typed
 * methods. Constructing and destroying objects moves liveObjects, which DllCanUnloadNow reads.
 */
#include "platform/com/sample_component.h"

#include <atomic>

// C linkage keeps the names unmangled so that dlsym finds them, and default visibility exports
// them even when the library is built with hidden symbols.
#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long> liveObjects{0};

enum : DISPID { kAdd = 1, kText = 2, kFail = 3 };
// Name lookup returns these numbers and Invoke compares against them, so both must use the same
// enum. Objects keep only a span over the table, so it must outlive them.
constexpr com::DispMember kMembers[] = {{"Add", kAdd}, {"Text", kText}, {"Fail", kFail}};

class Echo final : public com::Object<IComSampleEcho> {
public:
    Echo() : Object(IID_IComSampleEcho, kMembers, &liveObjects) {}

    HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override {
        // Stays in place for a member number that no branch below handles.
        HRESULT hr = DISP_E_MEMBERNOTFOUND;
        if (member == kAdd) {
            com::Variant a, b;
            hr = com::ArgAs(params, 0, VT_I4, &a, argErr);
            if (SUCCEEDED(hr)) hr = com::ArgAs(params, 1, VT_I4, &b, argErr);
            LONG sum = 0;
            if (SUCCEEDED(hr)) hr = Add(a.lVal, b.lVal, &sum);
            if (SUCCEEDED(hr) && result) {
                VariantClear(result);
                result->vt = VT_I4;
                result->lVal = sum;
            }
        } else if (member == kText && (flags & DISPATCH_PROPERTYPUT)) {
            com::Variant text;
            VARIANT* value = com::PutValue(params);
            hr = value ? VariantChangeType(&text, value, 0, VT_BSTR) : DISP_E_PARAMNOTOPTIONAL;
            if (SUCCEEDED(hr)) hr = put_Text(text.bstrVal);
        } else if (member == kText) {
            BSTR text = nullptr;
            hr = get_Text(&text);
            if (SUCCEEDED(hr) && result) {
                VariantClear(result);
                result->vt = VT_BSTR;
                // Ownership of the string passes to the result here; when the caller wants no
                // result, the other branch frees it.
                result->bstrVal = text;
            } else {
                SysFreeString(text);
            }
        } else if (member == kFail) {
            com::Variant n;
            hr = com::ArgAs(params, 0, VT_I4, &n, argErr);
            if (SUCCEEDED(hr)) hr = Fail(n.lVal);
        }
        return com::InvokeResult(hr, excep);
    }

    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        *sum = a + b;
        return S_OK;
    }
    HRESULT get_Text(BSTR* text) override {
        *text = com::BstrFromUtf16(text_);
        return S_OK;
    }
    HRESULT put_Text(BSTR text) override {
        // Copies the characters, so the caller keeps ownership of its BSTR.
        text_ = com::View(text);
        return S_OK;
    }
    HRESULT Fail(LONG number) override { return com::ReportScriptError(int(number), "ComSample.Echo"); }

private:
    std::u16string text_;
};

com::ClassFactory<Echo> factory;

}  // namespace

SAMPLE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (clsid != CLSID_ComSampleEcho) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}

SAMPLE_EXPORT HRESULT DllCanUnloadNow() { return liveObjects == 0 ? S_OK : S_FALSE; }

SAMPLE_EXPORT HRESULT DllRegisterServer() {
    // Passes its own address so that the path recorded is that of the library holding this code,
    // wherever it is installed.
    return com::RegisterClass(CLSID_ComSampleEcho, "ComSample.Echo", "Runtime test component",
                              com::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer)), "Apartment");
}

SAMPLE_EXPORT HRESULT DllUnregisterServer() { return com::UnregisterClass(CLSID_ComSampleEcho, "ComSample.Echo"); }
