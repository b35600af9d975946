/*
 * Follows the path from ProgID to class identifier to library to class factory to object, with the
 * registry supplying the first two links. Creation and registration share LoadLibrary, so a
 * library that was just registered is not opened again when its objects are created from the same
 * path.
 */
#include "platform/com/runtime.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/ptr.h"
#include "platform/com/registry.h"

namespace {

// Guards the table of loaded libraries and stays held during dlopen. It is not recursive, so a
// library's static initialisers must not create components through this runtime.
std::mutex loadMutex;

// Loads (once per path) and returns the library handle; null with *message set on failure.
void* LoadLibrary(const std::string& path, std::string* message) {
    static std::map<std::string, void*> loaded;
    std::lock_guard<std::mutex> lock(loadMutex);
    auto it = loaded.find(path);
    if (it != loaded.end()) return it->second;
    // RTLD_NOW makes a missing symbol fail here rather than in a later call. RTLD_LOCAL keeps the
    // entry points, which have the same names in each component, out of the global symbol scope. A
    // failed load is not recorded, so a later call tries again.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        if (message) *message = text ? text : "cannot load " + path;
        return nullptr;
    }
    loaded.emplace(path, handle);
    return handle;
}

}  // namespace

HRESULT CoInitialize(void*) { return S_OK; }
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    std::string text = com::Utf8FromUtf16(com::ViewTerminated(progId));
    std::string value;
    // A backslash is refused because it would reach below the ProgID: "A\B" would read the key
    // "A\B\CLSID".
    if (text.empty() || text.find('\\') != std::string::npos || !com::RegistryRead(text + "\\CLSID", &value))
        return CO_E_CLASSSTRING;
    return com::GuidFromString(value, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    std::string path;
    if (!com::RegistryRead("CLSID\\" + com::GuidToString(clsid) + "\\InprocServer32", &path) || path.empty())
        return REGDB_E_CLASSNOTREG;
    void* library = LoadLibrary(path, nullptr);
    if (library == nullptr) return CO_E_DLLNOTFOUND;
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(library, "DllGetClassObject"));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;
    return getClassObject(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Holds the factory only for this call. Its reference is released on return, while the new
    // object carries its own.
    com::Ptr<IClassFactory> factory;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.OutVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(outer, riid, object);
}

namespace com {

HRESULT RegisterServerLibrary(const std::string& libraryPath, bool unregister, std::string* message) {
    void* library = LoadLibrary(libraryPath, message);
    if (library == nullptr) return CO_E_DLLNOTFOUND;
    const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto entry = reinterpret_cast<DllRegisterServerFn>(dlsym(library, name));
    if (entry == nullptr) {
        if (message) *message = std::string("the library does not export ") + name;
        return CO_E_ERRORINDLL;
    }
    // From here the library's own result is returned and *message is left as it was.
    return entry();
}

}  // namespace com
