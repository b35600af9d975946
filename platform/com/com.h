// The component runtime: COM's in-process server model on Linux, for component libraries and their
// clients. Include this one header; link the shared library `comrt` (one copy per process, so BSTRs
// and the per-thread error info pass between libraries). On Windows the names are the system's and
// `comrt` is a static library of the helpers below over ole32 and oleaut32; a library registers with
// regsvr32 in the system registry.
//
// A component library is a shared library built with -fvisibility=hidden that exports, with C
// linkage, DllGetClassObject, DllCanUnloadNow, DllRegisterServer and DllUnregisterServer
// (signatures in interfaces.h). Its DllRegisterServer records itself with
//     com::RegisterClass(clsid, "Lib.Class", "description", com::ModulePathOf(&DllRegisterServer), "Apartment");
// and DllUnregisterServer calls com::UnregisterClass(clsid, "Lib.Class"). `regsvr lib.so` loads the
// library and calls DllRegisterServer; `regsvr -u lib.so` calls DllUnregisterServer. The registry file
// is $COMPONENT_REGISTRY, else ~/.config/components.reg. com::Object and com::ClassFactory
// (object.h) supply the IUnknown/IDispatch and class-factory boilerplate.
//
// A client creates an object by class identifier,
//     CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&p));
// or by ProgID (CLSIDFromProgID first, or com::CreateObject for an IDispatch), then calls it through
// its vtable (early binding) or by name through IDispatch (com::CallByName and friends). A failed
// member returns an HRESULT; com::GetErrorInfo then gives its number, source and description.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "platform/com/guid.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/com/ptr.h"
#include "platform/com/registry.h"
#include "platform/com/runtime.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"
