/*
 * Maps the registry calls onto the system registry, converting text between UTF-8 and UTF-16 on
 * the way. Each value is set by its own system call, so a batch is not one atomic change: values
 * set before a failure stay. RegisterClass calls WriteValue directly because ThreadingModel needs
 * a named value, while UnregisterClass combines the delete and read functions.
 */
#include "platform/com/registry.h"

#include "platform/com/bstr.h"
#include "platform/com/guid.h"

namespace com {
namespace {

std::wstring Wide(std::string_view utf8) {
    std::u16string text = Utf16FromUtf8(utf8);
    return std::wstring(Ole(text.c_str()), text.size());
}

std::string Narrow(const wchar_t* text, std::size_t length) {
    return Utf8FromUtf16(std::u16string_view(Utf16(text), length));
}

// Sets one text value (`name` empty: the key's default value), making the key when it is missing.
bool WriteValue(std::string_view key, const wchar_t* name, std::string_view value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, Wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, &handle, nullptr) != ERROR_SUCCESS)
        return false;
    std::wstring text = Wide(value);
    // The size is in bytes and includes the terminating null: "abc" is stored as (3 + 1) * 2 = 8
    // bytes.
    LONG status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 DWORD((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    return status == ERROR_SUCCESS;
}

}  // namespace

bool RegistryRead(std::string_view key, std::string* value) {
    std::wstring wideKey = Wide(key);
    DWORD bytes = 0;
    // The first call only asks for the size in bytes. RRF_RT_REG_SZ makes both calls fail for a
    // value that is not plain text.
    if (RegGetValueW(HKEY_CLASSES_ROOT, wideKey.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS)
        return false;
    // Leaves one character to spare: "abc" reports 8 bytes, giving 8 / 2 + 1 = 5 characters. The
    // second call fails if the value has meanwhile outgrown the buffer.
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = DWORD(text.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CLASSES_ROOT, wideKey.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) !=
        ERROR_SUCCESS)
        return false;
    // Cuts the buffer at the first null, so the terminator and spare characters do not reach the
    // caller: 5 characters become 3 for "abc".
    text.resize(wcsnlen(text.c_str(), text.size()));
    *value = Narrow(text.c_str(), text.size());
    return true;
}

bool RegistryWrite(const std::vector<std::pair<std::string, std::string>>& entries) {
    bool ok = true;
    for (const auto& [key, value] : entries) {
        if (key.empty() || key.find_first_of("\r\n") != std::string::npos) return false;
        // WriteValue stands before "&& ok" so that the remaining pairs are still tried after one
        // fails.
        ok = WriteValue(key, nullptr, value) && ok;
    }
    return ok;
}

bool RegistryDeleteTree(std::string_view key) {
    LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, Wide(key).c_str());
    if (status == ERROR_SUCCESS) RegDeleteKeyW(HKEY_CLASSES_ROOT, Wide(key).c_str());
    // A key that was already absent counts as removed, so unregistering twice succeeds. Only the
    // status of the tree deletion decides the result.
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

HRESULT RegisterClass(const CLSID& clsid, std::string_view progId, std::string_view description,
                      std::string_view libraryPath, std::string_view threadingModel) {
    std::string clsidKey = "CLSID\\" + GuidToString(clsid);
    std::string prog(progId);
    // The chain stops at the first failure, and the ProgID keys are written only after the class
    // keys are in place.
    bool ok = WriteValue(clsidKey, nullptr, description) &&
              WriteValue(clsidKey + "\\InprocServer32", nullptr, libraryPath) &&
              WriteValue(clsidKey + "\\InprocServer32", L"ThreadingModel", threadingModel);
    if (ok && !prog.empty()) {
        ok = WriteValue(clsidKey + "\\ProgID", nullptr, prog) && WriteValue(prog, nullptr, description) &&
             WriteValue(prog + "\\CLSID", nullptr, GuidToString(clsid));
    }
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterClass(const CLSID& clsid, std::string_view progId) {
    std::string clsidText = GuidToString(clsid);
    bool ok = RegistryDeleteTree("CLSID\\" + clsidText);
    std::string mapped;
    // Compares without regard to case, since the stored class text may differ from GuidToString in
    // letter case. A ProgID that now names another class is left alone, and the result stays that
    // of the first deletion.
    if (!progId.empty() && RegistryRead(std::string(progId) + "\\CLSID", &mapped) &&
        CompareStringOrdinal(Wide(mapped).c_str(), -1, Wide(clsidText).c_str(), -1, TRUE) == CSTR_EQUAL)
        ok = RegistryDeleteTree(progId) && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
}

std::string ModulePathOf(const void* address) {
    HMODULE module = nullptr;
    // The unchanged-refcount flag means the handle is only borrowed, so it must not be passed to
    // FreeLibrary.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(module, path.data(), DWORD(path.size()));
        if (length == 0) return {};
        // A length equal to the buffer size means the path was cut off, so the buffer doubles
        // (260, 520, ...) until the path and its terminator fit.
        if (length < path.size()) return Narrow(path.c_str(), length);
        path.resize(path.size() * 2);
    }
}

}  // namespace com
