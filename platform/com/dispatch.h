// Helpers for both sides of late binding. A component maps member names to DISPIDs with a table and
// reads Invoke's arguments in call order; a client (a page, a test) calls a member by name with its
// arguments in call order, as the scripting language does.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"

namespace com {

struct DispMember {
    const char* name;  // ASCII; matched without regard to case
    DISPID id;
};

// GetIDsOfNames over a table: the first name is the member; further names (named arguments) are not
// supported and make the call fail with DISP_E_UNKNOWNNAME after setting their ids to DISPID_UNKNOWN.
HRESULT FindDispIds(std::span<const DispMember> members, LPOLESTR* names, UINT count, DISPID* ids);

// Number of positional arguments of an Invoke.
UINT PositionalCount(const DISPPARAMS* params);
// Positional argument `index` in call order (0 = first), or null when not passed.
VARIANT* PositionalArg(DISPPARAMS* params, UINT index);
// True when the argument was passed and is not the "missing" marker.
bool ArgGiven(DISPPARAMS* params, UINT index);
// The argument converted to `vt` (a new value the caller clears). DISP_E_PARAMNOTOPTIONAL when it is
// not given; conversion failures as VariantChangeType. Sets *argErr to the argument's rgvarg index.
HRESULT ArgAs(DISPPARAMS* params, UINT index, VARTYPE vt, VARIANT* out, UINT* argErr);
// The value of a property put (the named argument DISPID_PROPERTYPUT), or null.
VARIANT* PutValue(DISPPARAMS* params);

// Ends a failed Invoke as the automation contract says: when `hr` failed and excepInfo is given, fills
// it from the thread's error info (scode = hr) and returns DISP_E_EXCEPTION; otherwise returns hr.
HRESULT InvokeResult(HRESULT hr, EXCEPINFO* excepInfo);

// Calls a member by name. `args` are in call order; for DISPATCH_PROPERTYPUT the last one is the new
// value. A DISP_E_EXCEPTION is turned back into its scode, with the thread's error info set from the
// EXCEPINFO, so callers see the member's own error number.
HRESULT CallByName(IDispatch* object, std::string_view name, WORD flags, std::span<VARIANT> args, VARIANT* result);
HRESULT CallMethod(IDispatch* object, std::string_view name, std::initializer_list<VARIANT*> args, VARIANT* result);
HRESULT GetProperty(IDispatch* object, std::string_view name, VARIANT* result);
HRESULT PutProperty(IDispatch* object, std::string_view name, const VARIANT& value);

}  // namespace com
