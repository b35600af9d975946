/*
 * Carries both ends of a late-bound call. CallMethod, GetProperty and PutProperty all go through
 * CallByName, which looks up the name, reverses the arguments into DISPPARAMS and calls Invoke. On
 * the component's side FindDispIds answers the lookup, PositionalArg and its users undo the
 * reversal, and InvokeResult packs a failure into EXCEPINFO for CallByName to unpack. Both sides
 * share the thread's error record, which is cleared just before Invoke.
 */
#include "platform/com/dispatch.h"

#include <vector>

namespace com {
namespace {

// Only ASCII letters are folded. The zero check keeps the loop from running past the end of b, and
// the last test refuses a mere prefix, so Ad does not match Add.
bool SameName(std::u16string_view a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        if (b[i] == '\0') return false;
        char16_t x = a[i], y = char16_t(static_cast<unsigned char>(b[i]));
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    return b[i] == '\0';
}

}  // namespace

HRESULT FindDispIds(std::span<const DispMember> members, LPOLESTR* names, UINT count, DISPID* ids) {
    if (names == nullptr || ids == nullptr) return E_INVALIDARG;
    if (count == 0) return S_OK;
    ids[0] = DISPID_UNKNOWN;
    for (const DispMember& m : members) {
        if (names[0] != nullptr && SameName(ViewTerminated(names[0]), m.name)) {
            ids[0] = m.id;
            break;
        }
    }
    for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    // With more than one name the call fails even if the member was found, but ids[0] still holds
    // its id.
    return ids[0] == DISPID_UNKNOWN || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
}

UINT PositionalCount(const DISPPARAMS* params) {
    // More named than total arguments would make the unsigned subtraction wrap to a huge count, so
    // such a record counts as having none.
    if (params == nullptr || params->cArgs < params->cNamedArgs) return 0;
    return params->cArgs - params->cNamedArgs;
}

VARIANT* PositionalArg(DISPPARAMS* params, UINT index) {
    UINT n = PositionalCount(params);
    if (index >= n || params->rgvarg == nullptr) return nullptr;
    // With cArgs 3 and cNamedArgs 1, index 0 gives rgvarg[2] and index 1 gives rgvarg[1];
    // rgvarg[0] is the named argument and is never returned.
    return &params->rgvarg[params->cArgs - 1 - index];
}

bool ArgGiven(DISPPARAMS* params, UINT index) {
    VARIANT* arg = PositionalArg(params, index);
    if (arg == nullptr) return false;
    VARIANT plain;
    VariantInit(&plain);
    // The copy follows references, so a missing marker behind one is found too. If copying fails
    // the argument counts as given, which leaves the error to the later conversion.
    if (FAILED(VariantCopyInd(&plain, arg))) return true;
    bool missing = plain.vt == VT_ERROR && plain.scode == DISP_E_PARAMNOTFOUND;
    VariantClear(&plain);
    return !missing;
}

HRESULT ArgAs(DISPPARAMS* params, UINT index, VARTYPE vt, VARIANT* out, UINT* argErr) {
    if (!ArgGiven(params, index)) return DISP_E_PARAMNOTOPTIONAL;
    HRESULT hr = VariantChangeType(out, PositionalArg(params, index), 0, vt);
    // Set only when the conversion fails; an argument that is not given leaves *argErr untouched.
    if (FAILED(hr) && argErr != nullptr) *argErr = params->cArgs - 1 - index;
    return hr;
}

VARIANT* PutValue(DISPPARAMS* params) {
    if (params == nullptr || params->rgdispidNamedArgs == nullptr) return nullptr;
    // Named arguments fill the front of rgvarg, so the same i serves both arrays.
    for (UINT i = 0; i < params->cNamedArgs && i < params->cArgs; ++i)
        if (params->rgdispidNamedArgs[i] == DISPID_PROPERTYPUT) return &params->rgvarg[i];
    return nullptr;
}

HRESULT InvokeResult(HRESULT hr, EXCEPINFO* excepInfo) {
    if (SUCCEEDED(hr) || excepInfo == nullptr) return hr;
    ErrorInfo info;
    // Without a record, a scripting code still gets its usual text, while other codes leave the
    // description empty. Reading the record also removes it from the thread.
    if (!GetErrorInfo(&info)) {
        info.number = hr;
        int script = ScriptErrorNumber(hr);
        if (script != 0) info.description = ScriptErrorText(script);
    }
    *excepInfo = EXCEPINFO{};
    excepInfo->scode = hr;
    excepInfo->bstrSource = BstrFromUtf8(info.source);
    excepInfo->bstrDescription = BstrFromUtf8(info.description);
    return DISP_E_EXCEPTION;
}

HRESULT CallByName(IDispatch* object, std::string_view name, WORD flags, std::span<VARIANT> args, VARIANT* result) {
    if (object == nullptr) return ReportScriptError(91, "");
    std::u16string wide = Utf16FromUtf8(name);
    // The pointer leads into wide, which must therefore live until the lookup returns.
    LPOLESTR names[1] = {Ole(wide.data())};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return ReportScriptError(438, "");
    // rgvarg is in reverse order; a put's value goes first as the named argument.
    std::vector<VARIANT> reversed;
    bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params{};
    if (put) {
        if (args.empty()) return DISP_E_BADPARAMCOUNT;
        reversed.push_back(args.back());
        // The new value is already in front, so for a, b, value the order becomes value, b, a.
        for (std::size_t i = args.size() - 1; i-- > 0;) reversed.push_back(args[i]);
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    } else {
        for (std::size_t i = args.size(); i-- > 0;) reversed.push_back(args[i]);
    }
    params.rgvarg = reversed.data();
    params.cArgs = UINT(reversed.size());
    EXCEPINFO excep{};
    UINT argErr = 0;
    // An old record would otherwise be taken by InvokeResult as the cause of this call's failure.
    ClearErrorInfo();
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &excep, &argErr);
    // By-reference arguments were passed as shallow copies that share their targets: nothing to copy back.
    if (hr == DISP_E_EXCEPTION) {
        // A component may postpone filling the record, so this has to run before any field is
        // read.
        if (excep.pfnDeferredFillIn != nullptr) excep.pfnDeferredFillIn(&excep);
        // A zero scode would look like success to the caller, so it becomes E_FAIL.
        HRESULT code = excep.scode != 0 ? excep.scode : E_FAIL;
        SetErrorInfo(code, Utf8FromBstr(excep.bstrSource), Utf8FromBstr(excep.bstrDescription));
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        return code;
    }
    return hr;
}

HRESULT CallMethod(IDispatch* object, std::string_view name, std::initializer_list<VARIANT*> args, VARIANT* result) {
    std::vector<VARIANT> copies;
    // These are bitwise copies: strings and arrays still belong to the caller's variants, so the
    // copies must not be cleared.
    for (VARIANT* a : args) copies.push_back(*a);
    return CallByName(object, name, DISPATCH_METHOD, copies, result);
}

HRESULT GetProperty(IDispatch* object, std::string_view name, VARIANT* result) {
    return CallByName(object, name, DISPATCH_PROPERTYGET, {}, result);
}

HRESULT PutProperty(IDispatch* object, std::string_view name, const VARIANT& value) {
    VARIANT copy = value;
    return CallByName(object, name, DISPATCH_PROPERTYPUT, std::span<VARIANT>(&copy, 1), nullptr);
}

}  // namespace com
