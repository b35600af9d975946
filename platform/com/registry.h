// The registry: where component libraries record their classes and clients look them up. Keys are
// backslash paths compared without regard to ASCII case (CLSID\{...}\InprocServer32,
// Quillpost.UploadFile\CLSID), each with one text value. On Windows the keys are the system registry's
// under HKEY_CLASSES_ROOT (a key's value is its default value). Elsewhere a text file of "key=value"
// lines, $COMPONENT_REGISTRY, else ~/.config/components.reg; writers lock a "<file>.lock" beside it and
// replace the file by renaming, so concurrent registrations and readers never see half a file. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/types.h"

namespace com {

#ifndef _WIN32
std::string RegistryPath();
// Every pair, in file order (for tools and tests).
std::vector<std::pair<std::string, std::string>> RegistryEntries();
#endif

// False when the key is absent or the file cannot be read.
bool RegistryRead(std::string_view key, std::string* value);
// Sets every pair in one replacement of the file. False when a key or value holds a line break or
// '=' in the key, or the file cannot be written.
bool RegistryWrite(const std::vector<std::pair<std::string, std::string>>& entries);
// Removes the key and every key below it (prefix "key\"). True also when nothing matched.
bool RegistryDeleteTree(std::string_view key);

// What a component's DllRegisterServer records for one creatable class:
//   CLSID\{clsid}                          = description
//   CLSID\{clsid}\InprocServer32           = libraryPath
//   CLSID\{clsid}\InprocServer32\ThreadingModel = threadingModel  (on Windows a named value of InprocServer32)
//   CLSID\{clsid}\ProgID                   = progId
//   progId                                 = description
//   progId\CLSID                           = {clsid}
HRESULT RegisterClass(const CLSID& clsid, std::string_view progId, std::string_view description,
                      std::string_view libraryPath, std::string_view threadingModel);
// Removes both trees; only the ProgID tree that points at this class.
HRESULT UnregisterClass(const CLSID& clsid, std::string_view progId);

// The platform key under a type library's version and locale that names its file
// (TypeLib\{libid}\1.0\0\<platform>).
#ifdef _WIN32
inline constexpr char kTypeLibPlatform[] = "win64";
#else
inline constexpr char kTypeLibPlatform[] = "linux";
#endif

// The real path of the shared library (or program) that holds `address`, e.g. the address of a
// function of the calling library; empty when unknown.
std::string ModulePathOf(const void* address);

}  // namespace com
