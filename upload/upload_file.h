// The UploadFile class: one object per page request. OnStartPage reads the whole request body; the
// other members find form fields and files in it afresh on every call and save files to a folder,
// hand their bytes to the page, or copy a disk file into a database field through ADODB.Recordset.
// Owns the body and its references to the page's ASP objects; the page's thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "upload/quillpost.h"
#include "upload/scan.h"

namespace quillpost {

// Objects alive in this library, for DllCanUnloadNow.
extern std::atomic<long> liveObjects;

class UploadFile final : public com::Object<_UploadFile> {
public:
    UploadFile();

    HRESULT get_FileSize(LONG* value) override;
    HRESULT put_FileSize(LONG value) override;
    HRESULT get_ExtName(BSTR* value) override;
    HRESULT put_ExtName(BSTR value) override;
    HRESULT get_DBContent(VARIANT* value) override;
    HRESULT put_DBContent(VARIANT value) override;
    HRESULT get_MaxSize(LONG* value) override;
    HRESULT put_MaxSize(LONG value) override;
    HRESULT Request(BSTR nm, BSTR* result) override;
    HRESULT SaveFile(BSTR strTag, BSTR strPath, VARIANT_BOOL strWay, BSTR DestFileName, BSTR* result) override;
    HRESULT FileType(BSTR* strTag, BSTR* result) override;
    HRESULT OnStartPage(IScriptingContext** PassedScriptingContext) override;
    HRESULT About() override;
    HRESULT SaveFileToDb(BSTR strTag, BSTR DestFileName, BSTR* result) override;
    HRESULT SaveToDB(BSTR DiskFile, BSTR strconn, BSTR ssql, VARIANT* result) override;
    HRESULT FileExists(BSTR sourcefile, VARIANT_BOOL* result) override;

    HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override;

private:
    // What SaveFile and SaveFileToDb share: the file of field `tag` checked and, when it passes, its bytes.
    struct TakenFile {
        HRESULT hr = S_OK;           // a failure: the call fails
        std::u16string refusal;      // "", "1", "0" or "3" when the call answers with it
        bool refused = false;
        std::u16string name;         // the client's file name without its folder
        long long closingQuote = -1; // where that name ends in Body
        std::string_view data;       // the file's bytes (a view into Body), once taken
    };
    TakenFile TakeFileName(BSTR tag) const;
    void TakeFileData(TakenFile* file) const;
    bool ExtensionAllowed(const std::u16string& name) const;
    bool Started() const { return started_; }
    BodyScanner Scanner() const { return BodyScanner(Body, BoundaryLast); }
    void Keep(const TakenFile& file);

    com::Ptr<IScriptingContext> ScriptContext;
    com::Ptr<IRequest> PageRequest;
    com::Ptr<IResponse> PageResponse;
    std::string Body;
    std::int16_t BoundaryLast = 0;
    long long BodyLast = -1;
    LONG MaxSize_ = 0;
    std::u16string ExtName_;
    com::Variant DBContent_;
    LONG FileSize_ = 0;
    bool started_ = false;
};

}  // namespace quillpost
