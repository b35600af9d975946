// Class creation: the component runtime finds a class in the registry file, loads the library that
// serves it (dlopen, kept loaded for the process's life) and asks its DllGetClassObject for the class
// factory; on Windows ole32 does this over the system registry. Any thread; loading is serialised inside.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/interfaces.h"

#ifndef _WIN32
// Nothing to set up on this platform; kept so client code reads as on Windows.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();

// CO_E_CLASSSTRING when the ProgID is not registered (or empty).
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// REGDB_E_CLASSNOTREG when the class has no InprocServer32 entry; CO_E_DLLNOTFOUND when the library
// cannot be loaded; CO_E_ERRORINDLL when it lacks DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);
#endif  // _WIN32

namespace com {

HRESULT ClsidFromProgId(std::string_view progId, CLSID* clsid);
// The scripting language's CreateObject: ProgID -> class -> IDispatch. On failure the thread's error
// info holds error 429 "ActiveX component can't create object" and the result is that HRESULT.
HRESULT CreateObject(std::string_view progId, IDispatch** object);

// What the regsvr tool does: loads the library and calls DllRegisterServer (or DllUnregisterServer).
// *message receives the loader's text when loading fails.
HRESULT RegisterServerLibrary(const std::string& libraryPath, bool unregister, std::string* message);

}  // namespace com
