#include "platform/com/runtime.h"

namespace com {

// The system keeps the library loaded for the process's life, as the other platform's runtime does.
HRESULT RegisterServerLibrary(const std::string& libraryPath, bool unregister, std::string* message) {
    HMODULE library = LoadLibraryA(libraryPath.c_str());
    if (library == nullptr) {
        if (message) *message = "cannot load " + libraryPath + " (error " + std::to_string(GetLastError()) + ")";
        return CO_E_DLLNOTFOUND;
    }
    const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto entry = reinterpret_cast<DllRegisterServerFn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    if (entry == nullptr) {
        if (message) *message = std::string("the library does not export ") + name;
        return CO_E_ERRORINDLL;
    }
    return entry();
}

}  // namespace com
