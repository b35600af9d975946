#include "platform/com/errorinfo.h"

#include "platform/com/bstr.h"

namespace com {
namespace {

// The system's error object carries the source and the description but not the number: the number
// of the last object this library set rides beside it, recognised by the object's identity. An object
// another library set reads as E_FAIL, the caller's own HRESULT being the number that counts.
thread_local IErrorInfo* lastSet = nullptr;
thread_local HRESULT lastNumber = S_OK;

}  // namespace

void SetErrorInfo(HRESULT number, std::string_view source, std::string_view description) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) return;
    std::u16string sourceText = Utf16FromUtf8(source);
    std::u16string descriptionText = Utf16FromUtf8(description);
    create->SetGUID(GUID_NULL);
    create->SetSource(Ole(sourceText.data()));
    create->SetDescription(Ole(descriptionText.data()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        ::SetErrorInfo(0, info);
        lastSet = info;
        lastNumber = number;
        info->Release();
    }
    create->Release();
}

bool GetErrorInfo(ErrorInfo* out) {
    IErrorInfo* info = nullptr;
    if (::GetErrorInfo(0, &info) != S_OK || info == nullptr) return false;
    BSTR source = nullptr;
    BSTR description = nullptr;
    info->GetSource(&source);
    info->GetDescription(&description);
    out->number = info == lastSet ? lastNumber : E_FAIL;
    out->source = Utf8FromBstr(source);
    out->description = Utf8FromBstr(description);
    SysFreeString(source);
    SysFreeString(description);
    info->Release();
    lastSet = nullptr;
    return true;
}

void ClearErrorInfo() {
    ::SetErrorInfo(0, nullptr);
    lastSet = nullptr;
}

}  // namespace com
