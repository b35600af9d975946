// The interfaces every component and client speaks: IUnknown, IDispatch and IClassFactory. On Windows
// the system's; elsewhere abstract classes whose virtual functions come in COM's order, so a vtable slot
// means the same as on Windows. Interfaces have no virtual destructor (it would take a vtable slot):
// objects free themselves in Release.
#pragma once

#include "platform/com/types.h"

#ifndef _WIN32
struct VARIANT;
using VARIANTARG = VARIANT;

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// Type information is not provided by this runtime: GetTypeInfoCount reports 0 and GetTypeInfo fails.
class ITypeInfo : public IUnknown {
protected:
    ~ITypeInfo() = default;
};

// Arguments of IDispatch::Invoke, in COM's layout: rgvarg holds them in reverse order (the last
// argument first); named arguments come first in rgvarg with their DISPIDs in rgdispidNamedArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// The exception an Invoke reports with DISP_E_EXCEPTION. The caller frees the BSTRs.
struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) = 0;

protected:
    ~IDispatch() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(int lock) = 0;

protected:
    ~IClassFactory() = default;
};

#endif  // _WIN32

// The four entry points an in-process server library exports with C linkage under these names.
extern "C" {
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
}

// How a component library marks those four for export, by name with C linkage (everything else in it
// stays hidden): `COM_ENTRY_POINT HRESULT DllGetClassObject(...) { ... }`.
#ifdef _WIN32
#define COM_ENTRY_POINT extern "C" __declspec(dllexport)
#else
#define COM_ENTRY_POINT extern "C" __attribute__((visibility("default")))
#endif
