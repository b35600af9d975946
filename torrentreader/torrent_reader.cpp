// The TorrentReader class and the library's entry points.
#include "torrentreader/torrent_reader.h"

#include <atomic>
#include <string>

#include "torrentreader/file_bytes.h"
#include "torrentreader/text.h"
#include "torrentreader/torrent_file.h"

#define TORRENTREADER_EXPORT COM_ENTRY_POINT

namespace torrentreader {
namespace {

// Reader hands the address to com::Object, and DllCanUnloadNow permits unloading only at 0. Atomic
// because objects may be created and released on different threads.
std::atomic<long> liveObjects{0};

// Consecutive from 1, so kStatusText is 10; a name inserted in the middle would renumber those
// after it for callers that keep the numbers.
enum : DISPID {
    kAnnounce = 1,
    kName,
    kInfoHash,
    kFileCount,
    kLoad,
    kParse,
    kTotalSize,
    kOpen,
    kStatus,
    kStatusText,
};
// Names for late-bound callers; a new member needs an entry here and a case in Invoke.
constexpr com::DispMember kMembers[] = {
    {"Announce", kAnnounce}, {"Name", kName},   {"InfoHash", kInfoHash},   {"FileCount", kFileCount},
    {"Load", kLoad},         {"Parse", kParse}, {"TotalSize", kTotalSize}, {"Open", kOpen},
    {"Status", kStatus},     {"StatusText", kStatusText},
};

BSTR newText(std::string_view utf8) { return com::BstrFromUtf16(utf8ToUtf16(utf8)); }

// Holds one torrent at a time and moves it through stages: Open reads the file into bytes_, Parse
// turns that into summary_, and Load does both. status_ records the stage, and the properties
// taken from summary_ show values only in kTorrentLoaded, otherwise empty text or 0. The fields
// have no lock; the "Apartment" registration below has COM confine calls on an object to its
// apartment's thread.
class Reader final : public com::Object<ITorrentReader> {
public:
    Reader() : Object(IID_ITorrentReader, kMembers, &liveObjects) {}

    HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override;

    // The view may point at a temporary string, which lives until text has returned with its own
    // BSTR made.
    HRESULT get_Announce(BSTR* value) override { return text(value, loaded() ? summary_.announce : ""); }
    HRESULT get_Name(BSTR* value) override { return text(value, loaded() ? summary_.name : ""); }
    HRESULT get_InfoHash(BSTR* value) override {
        return text(value, loaded() ? Sha1::hex(summary_.infoHash) : "");
    }
    HRESULT get_FileCount(LONG* value) override {
        if (value == nullptr) return E_POINTER;
        *value = loaded() ? static_cast<LONG>(summary_.fileCount) : 0;
        return S_OK;
    }
    HRESULT Load(BSTR path) override {
        const HRESULT hr = Open(path);
        return FAILED(hr) ? hr : Parse();
    }
    HRESULT Parse() override;
    HRESULT get_TotalSize(BSTR* value) override {
        // Decimal text carries all 64 bits, where a LONG would stop at 2147483647.
        return text(value, loaded() ? std::to_string(summary_.totalSize) : "");
    }
    HRESULT Open(BSTR path) override;
    HRESULT get_Status(LONG* value) override {
        if (value == nullptr) return E_POINTER;
        *value = status_;
        return S_OK;
    }
    HRESULT get_StatusText(BSTR* value) override { return text(value, statusText_); }

private:
    bool loaded() const { return status_ == kTorrentLoaded; }
    static HRESULT text(BSTR* out, std::string_view utf8) {
        if (out == nullptr) return E_POINTER;
        *out = newText(utf8);
        return S_OK;
    }
    // Records a failed step so Status, StatusText and the error info all tell the same story.
    HRESULT fail(HRESULT hr, LONG status, std::string description) {
        status_ = status;
        statusText_ = description;
        failure_ = hr;
        return com::ReportError(hr, kTorrentReaderProgId, description);
    }

    std::string path_;      // UTF-8, as handed to Open
    std::string bytes_;     // the opened file, kept for Parse
    bool opened_ = false;
    HRESULT failure_ = S_OK;  // the failure of the last Open, repeated by Parse
    TorrentSummary summary_;
    LONG status_ = kTorrentNotLoaded;
    std::string statusText_ = "No torrent loaded";
};

// Drops the previous torrent before reading, so after a failure neither its bytes nor its summary
// can be taken for the new file's.
HRESULT Reader::Open(BSTR path) {
    path_ = utf16ToUtf8(com::View(path));
    bytes_.clear();
    opened_ = false;
    summary_ = TorrentSummary();
    std::string problem;
    if (!readFileBytes(path_, kMaxTorrentFileBytes, bytes_, problem)) {
        return fail(TORRENT_E_UNREADABLE, kTorrentUnreadable, "Cannot read \"" + path_ + "\": " + problem);
    }
    opened_ = true;
    failure_ = S_OK;
    status_ = kTorrentNotLoaded;
    statusText_ = "Opened \"" + path_ + "\", not parsed yet";
    return S_OK;
}

// Can be repeated after a successful Open: bytes_ is kept, so a second call works on the same data
// without reading the file again.
HRESULT Reader::Parse() {
    // opened_ is false before the first Open and after a failed one; failure_ tells the two apart.
    // With no Open at all the answer is TORRENT_E_NOTOPENED, however often Parse is called.
    if (!opened_) {
        // A failed Open is reported again, so a caller that goes on to Parse sees why.
        if (failure_ == TORRENT_E_UNREADABLE) return com::ReportError(failure_, kTorrentReaderProgId, statusText_);
        return fail(TORRENT_E_NOTOPENED, kTorrentNotLoaded, "No torrent file has been opened");
    }
    std::string problem;
    if (!summarizeTorrent(bytes_, summary_, problem)) {
        // summarizeTorrent may have filled part of it before failing.
        summary_ = TorrentSummary();
        return fail(TORRENT_E_INVALID, kTorrentInvalid, "\"" + path_ + "\" is not a valid torrent: " + problem);
    }
    status_ = kTorrentLoaded;
    statusText_ = "Loaded \"" + path_ + "\"\n" + std::to_string(summary_.pieceCount) + " pieces of " +
                  std::to_string(summary_.pieceLength) + " bytes";
    if (!summary_.createdBy.empty()) statusText_ += "\nCreated by: " + summary_.createdBy;
    if (!summary_.comment.empty()) statusText_ += "\nComment: " + summary_.comment;
    return S_OK;
}

// Maps a late-bound call to the typed method by number; apart from refusing writes, flags are not
// looked at. Property values collect in textValue or longValue and move to result at the end,
// while Load, Open and Parse return early because they have no value to give.
HRESULT Reader::Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excep, UINT* argErr) {
    // Every member is read-only.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return DISP_E_MEMBERNOTFOUND;
    HRESULT hr = S_OK;
    BSTR textValue = nullptr;
    LONG longValue = 0;
    bool isText = true;
    switch (member) {
        case kAnnounce: hr = get_Announce(&textValue); break;
        case kName: hr = get_Name(&textValue); break;
        case kInfoHash: hr = get_InfoHash(&textValue); break;
        case kTotalSize: hr = get_TotalSize(&textValue); break;
        case kStatusText: hr = get_StatusText(&textValue); break;
        case kFileCount: isText = false, hr = get_FileCount(&longValue); break;
        case kStatus: isText = false, hr = get_Status(&longValue); break;
        case kLoad:
        case kOpen: {
            com::Variant path;
            hr = com::ArgAs(params, 0, VT_BSTR, &path, argErr);
            // Checked before the call, so a surplus argument leaves the current torrent as it was.
            if (SUCCEEDED(hr) && com::PositionalCount(params) > 1) hr = DISP_E_BADPARAMCOUNT;
            if (SUCCEEDED(hr)) hr = member == kLoad ? Load(path.bstrVal) : Open(path.bstrVal);
            return com::InvokeResult(hr, excep);
        }
        case kParse:
            hr = com::PositionalCount(params) > 0 ? DISP_E_BADPARAMCOUNT : Parse();
            return com::InvokeResult(hr, excep);
        default: return DISP_E_MEMBERNOTFOUND;
    }
    // The getter has already run here, but it changes no state, and its text is freed below.
    if (SUCCEEDED(hr) && com::PositionalCount(params) > 0) hr = DISP_E_BADPARAMCOUNT;
    if (SUCCEEDED(hr) && result != nullptr) {
        VariantClear(result);
        if (isText) {
            result->vt = VT_BSTR;
            result->bstrVal = textValue;
            // The caller owns the BSTR from here on. Without this the SysFreeString below would
            // free it under the caller; with it that call does nothing, and frees the text only
            // when it was not handed over.
            textValue = nullptr;
        } else {
            result->vt = VT_I4;
            result->lVal = longValue;
        }
    }
    SysFreeString(textValue);
    return com::InvokeResult(hr, excep);
}

com::ClassFactory<Reader> factory;

}  // namespace
}  // namespace torrentreader

TORRENTREADER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    // Comes first because the refusal below writes through object.
    if (object == nullptr) return E_POINTER;
    if (clsid != CLSID_TorrentReader) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return torrentreader::factory.QueryInterface(riid, object);
}

TORRENTREADER_EXPORT HRESULT DllCanUnloadNow() { return torrentreader::liveObjects == 0 ? S_OK : S_FALSE; }

TORRENTREADER_EXPORT HRESULT DllRegisterServer() {
    // The address of this function lies inside the library, which is how the path to register is
    // found.
    return com::RegisterClass(CLSID_TorrentReader, kTorrentReaderProgId, "TorrentReader: reads .torrent files",
                              com::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer)),
                              "Apartment");
}

// Takes the same class id and ProgID as DllRegisterServer; the two have to match for the entries
// to be removed.
TORRENTREADER_EXPORT HRESULT DllUnregisterServer() {
    return com::UnregisterClass(CLSID_TorrentReader, kTorrentReaderProgId);
}
