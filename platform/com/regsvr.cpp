// regsvr: registers a component library in the registry file (DllRegisterServer), or removes it with -u.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/com.h"

int main(int argc, char** argv) {
    bool unregister = false;
    bool silent = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-u") == 0)
            unregister = true;
        else if (std::strcmp(argv[i], "-s") == 0)
            silent = true;
        else if (library == nullptr)
            library = argv[i];
        else
            library = "";
    }
    if (library == nullptr || *library == '\0') {
        std::fprintf(stderr, "usage: regsvr [-u] [-s] <library.so>\n");
        return 2;
    }
    // dlopen searches the library path for a bare name: always hand it a full path.
    char resolved[PATH_MAX];
    std::string path = realpath(library, resolved) != nullptr ? resolved : library;
    std::string message;
    HRESULT hr = com::RegisterServerLibrary(path, unregister, &message);
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s in %s failed (0x%08X)%s%s\n", entry, path.c_str(), unsigned(hr),
                     message.empty() ? "" : ": ", message.c_str());
        return 1;
    }
    if (!silent) std::printf("%s in %s succeeded (%s).\n", entry, path.c_str(), com::RegistryPath().c_str());
    return 0;
}
