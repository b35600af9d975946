// A stand-in TorrentReader for torprobe's tests, registered under the real class identifier: it writes
// every creation, call and release to the file named by $TORPROBE_SPY_LOG, fails the members named
// in $TORPROBE_SPY_FAIL (comma-separated), and answers with values that name the object ("#2").
// It lets the tests see how many objects a click makes and in which order it calls them. Objects are
// numbered by the creations already in the log, so each test's log starts again at #1.
#include <cstdlib>
#include <fstream>
#include <string>

#include "torprobe/torrent_reader_client.h"

#define SPY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int nextNumber() {
    const char* path = std::getenv("TORPROBE_SPY_LOG");
    if (path == nullptr) return 1;
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.rfind("create ", 0) == 0 ? 1 : 0;
    return count + 1;
}

void log(const std::string& line) {
    const char* path = std::getenv("TORPROBE_SPY_LOG");
    if (path != nullptr) std::ofstream(path, std::ios::app) << line << '\n';
}

bool failing(const std::string& member) {
    const char* list = std::getenv("TORPROBE_SPY_FAIL");
    return list != nullptr && ("," + std::string(list) + ",").find("," + member + ",") != std::string::npos;
}

// Called through its vtable only, so it names no members for IDispatch.
class Spy final : public com::Object<ITorrentReader> {
public:
    Spy() : Object(torprobe::IID_ITorrentReader, {}), id_("#" + std::to_string(nextNumber())) {
        log("create " + id_);
    }
    ~Spy() override { log("release " + id_); }

    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT get_Announce(BSTR* v) override { return text("Announce", v); }
    HRESULT get_Name(BSTR* v) override { return text("Name", v); }
    HRESULT get_InfoHash(BSTR* v) override { return text("InfoHash", v); }
    HRESULT get_FileCount(LONG* v) override { return number("FileCount", 40, v); }
    HRESULT Load(BSTR path) override { return step("Load", path); }
    HRESULT Parse() override { return step("Parse", nullptr); }
    HRESULT get_TotalSize(BSTR* v) override { return text("TotalSize", v); }
    HRESULT Open(BSTR path) override { return step("Open", path); }
    HRESULT get_Status(LONG* v) override { return number("Status", 90, v); }
    HRESULT get_StatusText(BSTR* v) override { return text("StatusText", v); }

private:
    // Member failures carry the member's name, so the tests can tell which error was kept.
    HRESULT called(const std::string& member, const std::string& detail = "") {
        log(id_ + " " + member + detail);
        if (!failing(member)) return S_OK;
        return com::ReportError(E_FAIL, "Spy " + id_, member + " failed");
    }
    HRESULT text(const std::string& member, BSTR* out) {
        const HRESULT hr = called(member);
        if (SUCCEEDED(hr)) *out = com::BstrFromUtf8(member + " " + id_);
        return hr;
    }
    HRESULT number(const std::string& member, LONG base, LONG* out) {
        const HRESULT hr = called(member);
        if (SUCCEEDED(hr)) *out = base + std::stoi(id_.substr(1));
        return hr;
    }
    HRESULT step(const std::string& member, BSTR path) {
        return called(member, path ? " " + com::Utf8FromBstr(path) : std::string());
    }

    std::string id_;
};

com::ClassFactory<Spy> factory;

}  // namespace

SPY_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (clsid != torprobe::CLSID_TorrentReader) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}

SPY_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }

SPY_EXPORT HRESULT DllRegisterServer() {
    return com::RegisterClass(torprobe::CLSID_TorrentReader, "TorprobeSpy.Reader", "torprobe test stand-in",
                              com::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer)), "Apartment");
}

SPY_EXPORT HRESULT DllUnregisterServer() {
    return com::UnregisterClass(torprobe::CLSID_TorrentReader, "TorprobeSpy.Reader");
}
