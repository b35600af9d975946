// The four entry points of the component library and its self-registration.
#include "upload/export.h"
#include "upload/upload_file.h"

namespace {

// Shared with the factory by address and read by DllCanUnloadNow, where a count other than zero
// keeps the library loaded.
std::atomic<long> serverLocks{0};
com::ClassFactory<quillpost::UploadFile> factory(&serverLocks);

constexpr const char* kDescription = "Quillpost.UploadFile";
// Objects are used by the one thread of the page that made them.
constexpr const char* kThreadingModel = "Apartment";

}  // namespace

// The result is cleared before the class is checked, so a refused class leaves the caller with
// null; which interfaces are available is the factory's decision.
QUILLPOST_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_UploadFile) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}

QUILLPOST_EXPORT HRESULT DllCanUnloadNow() {
    // Both counts must be zero: a client may hold a lock without any object, or an object without
    // a lock.
    return quillpost::liveObjects == 0 && serverLocks == 0 ? S_OK : S_FALSE;
}

QUILLPOST_EXPORT HRESULT DllRegisterServer() {
    // The address of a function in this library leads to the library's own path rather than that
    // of the program that loaded it.
    const std::string library = com::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
    if (library.empty()) return SELFREG_E_CLASS;
    HRESULT hr = com::RegisterClass(CLSID_UploadFile, kQuillpostProgId, kDescription, library, kThreadingModel);
    if (FAILED(hr)) return hr;
    const std::string lib = "TypeLib\\" + com::GuidToString(LIBID_Quillpost);
    const std::string iface = "Interface\\" + com::GuidToString(IID__UploadFile);
    const std::string clsid = "CLSID\\" + com::GuidToString(CLSID_UploadFile);
    // Ties the class and the interface to the type library by its identifier; reached only once
    // the class itself is registered.
    bool ok = com::RegistryWrite({
        {clsid + "\\TypeLib", com::GuidToString(LIBID_Quillpost)},
        {clsid + "\\Version", "1.0"},
        {lib + "\\1.0", "Quillpost"},
        {lib + "\\1.0\\0\\" + com::kTypeLibPlatform, library},
        {iface, "_UploadFile"},
        {iface + "\\TypeLib", com::GuidToString(LIBID_Quillpost)},
    });
    return ok ? S_OK : SELFREG_E_CLASS;
}

QUILLPOST_EXPORT HRESULT DllUnregisterServer() {
    HRESULT hr = com::UnregisterClass(CLSID_UploadFile, kQuillpostProgId);
    bool ok = com::RegistryDeleteTree("TypeLib\\" + com::GuidToString(LIBID_Quillpost));
    // The call stands before "&& ok" so that the interface key is deleted even if removing the
    // type library failed.
    ok = com::RegistryDeleteTree("Interface\\" + com::GuidToString(IID__UploadFile)) && ok;
    return FAILED(hr) ? hr : ok ? S_OK : SELFREG_E_CLASS;
}
