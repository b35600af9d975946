// The public face of the Quillpost component library: its identifiers and the dual interface
// _UploadFile in interface order, for early-bound callers. Late-bound callers use the same member
// names through IDispatch. Objects are created through the component runtime (ProgID
// "Quillpost.UploadFile"); one object serves one page request on that page's thread.
#pragma once

#include "platform/asp/asp.h"
#include "platform/com/com.h"

// Type library Quillpost, version 1.0.
inline constexpr GUID LIBID_Quillpost{0x0E1606DD, 0x1C46, 0x11D4, {0xB7, 0x5C, 0x52, 0x55, 0x4C, 0x19, 0x0C, 0x39}};
inline constexpr IID IID__UploadFile{0x0E1606DE, 0x1C46, 0x11D4, {0xB7, 0x5C, 0x52, 0x55, 0x4C, 0x19, 0x0C, 0x39}};
inline constexpr CLSID CLSID_UploadFile{0x0E1606DF, 0x1C46, 0x11D4, {0xB7, 0x5C, 0x52, 0x55, 0x4C, 0x19, 0x0C, 0x39}};
inline constexpr char kQuillpostProgId[] = "Quillpost.UploadFile";

// Every member returns an HRESULT; a result comes back through the last parameter. A failure is an
// automation error: ScriptError(9), (6) or (91), or the file system's error, with error info set.
class _UploadFile : public IDispatch {
public:
    virtual HRESULT get_FileSize(LONG* value) = 0;
    virtual HRESULT put_FileSize(LONG value) = 0;
    virtual HRESULT get_ExtName(BSTR* value) = 0;
    virtual HRESULT put_ExtName(BSTR value) = 0;
    virtual HRESULT get_DBContent(VARIANT* value) = 0;
    virtual HRESULT put_DBContent(VARIANT value) = 0;
    virtual HRESULT get_MaxSize(LONG* value) = 0;
    virtual HRESULT put_MaxSize(LONG value) = 0;
    virtual HRESULT Request(BSTR nm, BSTR* result) = 0;
    // DestFileName is optional: null or empty keeps the client's file name.
    virtual HRESULT SaveFile(BSTR strTag, BSTR strPath, VARIANT_BOOL strWay, BSTR DestFileName, BSTR* result) = 0;
    // strTag is in and out; it is not changed.
    virtual HRESULT FileType(BSTR* strTag, BSTR* result) = 0;
    virtual HRESULT OnStartPage(IScriptingContext** PassedScriptingContext) = 0;
    virtual HRESULT About() = 0;
    virtual HRESULT SaveFileToDb(BSTR strTag, BSTR DestFileName, BSTR* result) = 0;
    virtual HRESULT SaveToDB(BSTR DiskFile, BSTR strconn, BSTR ssql, VARIANT* result) = 0;
    virtual HRESULT FileExists(BSTR sourcefile, VARIANT_BOOL* result) = 0;

protected:
    ~_UploadFile() = default;
};

// Member identifiers for IDispatch::Invoke (a property's get and put share one).
enum : DISPID {
    DISPID_UploadFile_FileSize = 1,
    DISPID_UploadFile_ExtName,
    DISPID_UploadFile_DBContent,
    DISPID_UploadFile_MaxSize,
    DISPID_UploadFile_Request,
    DISPID_UploadFile_SaveFile,
    DISPID_UploadFile_FileType,
    DISPID_UploadFile_OnStartPage,
    DISPID_UploadFile_About,
    DISPID_UploadFile_SaveFileToDb,
    DISPID_UploadFile_SaveToDB,
    DISPID_UploadFile_FileExists,
};
