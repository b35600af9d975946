/*
 * Takes a form upload out of a web request and saves it to disk, or keeps its bytes for a
 * database. OnStartPage must come first: it reads the whole body into Body and finds the
 * delimiter, and the field and file methods then scan that copy. SaveFile and SaveFileToDb share
 * one path, from TakeFileName through ExtensionAllowed and TakeFileData to Keep, which fills
 * FileSize and DBContent. SaveToDB and FileExists work on disk files and need no request. Invoke
 * is the way in for scripts and converts their arguments before it calls the same methods.
 */
#include "upload/upload_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/win32/codepage.h"
#include "platform/win32/file_save.h"
#include "platform/win32/find_file.h"
#include "platform/win32/text_case.h"

namespace quillpost {

std::atomic<long> liveObjects{0};

namespace {

constexpr const char* kSource = "Quillpost";

// The texts About shows that are ours to choose: who wrote the component and where to find them.
struct AboutSettings {
    const char* email;
    const char* author;
    const char* homeName;
    const char* homeUrl;
};
constexpr AboutSettings kAbout{"quillpost@vossa.example.org", "Vossa", "Vossa", "http://vossa.example.org/"};

// Maps script names to the ids that Invoke switches on. A name added here without a case there
// would answer DISP_E_MEMBERNOTFOUND.
constexpr com::DispMember kMembers[] = {
    {"FileSize", DISPID_UploadFile_FileSize},       {"ExtName", DISPID_UploadFile_ExtName},
    {"DBContent", DISPID_UploadFile_DBContent},     {"MaxSize", DISPID_UploadFile_MaxSize},
    {"Request", DISPID_UploadFile_Request},         {"SaveFile", DISPID_UploadFile_SaveFile},
    {"FileType", DISPID_UploadFile_FileType},       {"OnStartPage", DISPID_UploadFile_OnStartPage},
    {"About", DISPID_UploadFile_About},             {"SaveFileToDb", DISPID_UploadFile_SaveFileToDb},
    {"SaveToDB", DISPID_UploadFile_SaveToDB},       {"FileExists", DISPID_UploadFile_FileExists},
};

constexpr LONG adUseClient = 3;
constexpr LONG adLockOptimistic = 3;
constexpr std::size_t kChunk = 4096;

HRESULT Fail(int number) { return com::ReportScriptError(number, kSource); }

// The enum values are the script error numbers themselves, so a cast is enough. Call it just for a
// set error, as None would report number 0.
HRESULT Fail(ScanError error) { return Fail(static_cast<int>(error)); }

// The error the scripting language reports for a failed file operation.
HRESULT FileSystemError(int err, bool reading) { return Fail(win32::FileErrorNumber(err, reading)); }

// A null string counts as out of memory only when there was text to copy, since a null BSTR is
// also a valid empty string.
HRESULT SetText(BSTR* out, std::u16string_view text) {
    if (out == nullptr) return E_POINTER;
    *out = com::BstrFromUtf16(text);
    return *out == nullptr && !text.empty() ? E_OUTOFMEMORY : S_OK;
}

// Captures the BSTR pointer, not a copy, so the predicate must not outlive the caller's string.
// The raw name is decoded from the ANSI code page first and then compared exactly, case included.
NameEquals NameIs(BSTR wanted) {
    return [wanted](std::string_view raw) { return win32::AnsiToWide(raw) == com::View(wanted); };
}

// Asks by a directory search, so a folder of that name counts as existing too. A successful search
// leaves a handle open, which has to be closed before returning.
bool Exists(const std::string& path) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return true;
}

std::u16string AboutFragment() {
    std::string html;
    html += "<p><font color='#FF80C0' face='Comic Sans MS'>";
    html += "<strong>Quillpost</strong></font>组件1.1";
    html += "(<font color='#0000FF'></font>版)</p>";
    html += "<p>作者:<font color='#0000FF'>";
    html += std::string("<a href='mailto:") + kAbout.email + "'>" + kAbout.author + "</a>";
    html += "</font></p>";
    html += "<p><font color='#000000'>主页:</font><font color='#0000FF'>";
    html += std::string("<a href='") + kAbout.homeUrl + "' target='_blank'>" + kAbout.homeName + " " + kAbout.homeUrl;
    html += "</a></font></p>";
    html += "<p><font color='#FF0000'>";
    html += "<marquee border='0'>如果在使用中发现任何问题或者建议,请同我联系!</marquee></font></p>";
    return com::Utf16FromUtf8(html);
}

}  // namespace

UploadFile::UploadFile() : Object(IID__UploadFile, kMembers, &liveObjects) {}

HRESULT UploadFile::get_FileSize(LONG* value) {
    if (value == nullptr) return E_POINTER;
    *value = FileSize_;
    return S_OK;
}

// Replaces just the number a page reads back. The size check in TakeFileData goes by the data
// itself, and the next Keep overwrites this.
HRESULT UploadFile::put_FileSize(LONG value) {
    FileSize_ = value;
    return S_OK;
}

HRESULT UploadFile::get_ExtName(BSTR* value) { return SetText(value, ExtName_); }

HRESULT UploadFile::put_ExtName(BSTR value) {
    ExtName_ = com::View(value);
    return S_OK;
}

HRESULT UploadFile::get_DBContent(VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    // VariantCopy clears its destination before it copies. An out parameter may hold garbage,
    // which must not be freed as if it were a value.
    VariantInit(value);
    return VariantCopy(value, &DBContent_);
}

// Follows a by-reference variant to its value, so what is kept doesn't depend on the caller's
// variable.
HRESULT UploadFile::put_DBContent(VARIANT value) { return VariantCopyInd(&DBContent_, &value); }

HRESULT UploadFile::get_MaxSize(LONG* value) {
    if (value == nullptr) return E_POINTER;
    *value = MaxSize_;
    return S_OK;
}

// 0 means no limit. OnStartPage sets it back to 0, so a page has to set its limit after that call.
HRESULT UploadFile::put_MaxSize(LONG value) {
    MaxSize_ = value;
    return S_OK;
}

// Calling it again replaces Body, which ends the validity of views taken from the earlier one.
// Failures up to and including BinaryRead leave the earlier body and its started state as they
// were.
HRESULT UploadFile::OnStartPage(IScriptingContext** PassedScriptingContext) {
    if (PassedScriptingContext == nullptr || *PassedScriptingContext == nullptr) return Fail(91);
    ScriptContext = com::Ptr<IScriptingContext>(*PassedScriptingContext);
    HRESULT hr = ScriptContext->get_Request(PageRequest.Out());
    if (SUCCEEDED(hr)) hr = ScriptContext->get_Response(PageResponse.Out());
    if (FAILED(hr)) return hr;

    LONG total = 0;
    hr = PageRequest->get_TotalBytes(&total);
    if (FAILED(hr)) return hr;
    // No body: the body array cannot be sized.
    if (total <= 0) return Fail(9);
    // BinaryRead takes its count by reference. The code afterwards goes by the length of the
    // returned array, not by this number.
    com::Variant count = com::Variant::I4(total);
    com::Variant data;
    hr = PageRequest->BinaryRead(&count, &data);
    if (FAILED(hr)) return hr;
    // A client that sent fewer bytes than it announced gives a shorter body: the scans end at the
    // last byte that arrived.
    auto bytes = com::BytesOf(data.vt == (VT_ARRAY | VT_UI1) ? data.parray : nullptr);
    // The bytes are copied because the variant ends with this call, while later scans return views
    // into Body.
    Body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // From here the old delimiter no longer belongs to Body. If a step below fails, the object
    // must count as not started, or the next call would scan the new body with the old boundary
    // length.
    started_ = false;
    if (Body.empty()) return Fail(9);
    BodyLast = static_cast<long long>(Body.size()) - 1;

    // The limits of an earlier page don't carry over. FileSize and DBContent are not reset here
    // and keep their last values.
    MaxSize_ = 0;
    ExtName_.clear();

    BoundaryScan boundary = LocateBoundaryLast(Body);
    if (boundary.error != ScanError::None) return Fail(boundary.error);
    BoundaryLast = boundary.boundaryLast;
    // Set last, when Body and BoundaryLast fit together; the scanning methods answer error 9 until
    // then.
    started_ = true;
    return S_OK;
}

// A missing field, an empty one and one with no delimiter after it all give empty text, so the
// caller can't tell them apart. Error numbers are left for bodies whose scan ran past the end.
HRESULT UploadFile::Request(BSTR nm, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (!Started()) return Fail(9);
    ScanText value = Scanner().FieldValue(NameIs(nm));
    if (value.error != ScanError::None) return Fail(value.error);
    return SetText(result, value.found ? win32::AnsiToWide(value.bytes) : std::u16string());
}

HRESULT UploadFile::FileType(BSTR* strTag, BSTR* result) {
    if (result == nullptr || strTag == nullptr) return E_POINTER;
    *result = nullptr;
    if (!Started()) return Fail(9);
    // The slice has line ends around the header, which are stripped below. For an image it is
    // "\nContent-Type: image/gif\r\n\r", and the result is " image/gif": the space after the colon
    // stays.
    ScanText header = Scanner().FileTypeBytes(NameIs(*strTag));
    if (header.error != ScanError::None) return Fail(header.error);
    if (!header.found) return SetText(result, u"");
    std::u16string text = win32::AnsiToWide(header.bytes);
    const std::u16string_view headerName = u"Content-Type:";
    // Searches from the start again after each removal. It ends because the text gets 13
    // characters shorter every time. The match is case-sensitive, so a header spelled in another
    // case stays in the result.
    for (std::size_t at; (at = text.find(headerName)) != std::u16string::npos;) text.erase(at, headerName.size());
    std::erase(text, u'\r');
    std::erase(text, u'\n');
    return SetText(result, text);
}

HRESULT UploadFile::About() {
    // The response object comes from OnStartPage, so without that call there is nothing to write
    // to.
    if (!PageResponse) return Fail(91);
    return PageResponse->Write(com::Variant::Text16(AboutFragment()));
}

// Has three outcomes that callers must test in this order: a failed hr, `refused` when the field
// is missing or no file was chosen, or a name together with the position of its closing quote,
// which TakeFileData needs.
UploadFile::TakenFile UploadFile::TakeFileName(BSTR tag) const {
    TakenFile file;
    if (!Started()) {
        file.hr = Fail(9);
        return file;
    }
    ScanFileName name = Scanner().ClientFileName(NameIs(tag));
    if (name.error != ScanError::None) {
        file.hr = Fail(name.error);
    } else if (!name.found) {
        file.refused = true;
    } else {
        file.name = win32::AnsiToWide(name.name);
        file.closingQuote = name.closingQuote;
    }
    return file;
}

// Needs the closing quote from a successful TakeFileName. `data` is a view into Body, so it must
// be used before another OnStartPage.
void UploadFile::TakeFileData(TakenFile* file) const {
    ScanText data = Scanner().FileData(file->closingQuote);
    if (data.error != ScanError::None) {
        file->hr = Fail(data.error);
        return;
    }
    file->data = data.bytes;
    // A file of exactly the limit passes: with MaxSize 1000, 1000 bytes are taken and 1001 give
    // the answer "0". The size is compared as a 64-bit number, before Keep narrows it to LONG.
    if (MaxSize_ != 0 && static_cast<long long>(data.bytes.size()) > MaxSize_) {
        file->refused = true;
        file->refusal = u"0";
    }
}

// Looks for the last three characters of the name anywhere in the list, ignoring case; there is no
// splitting at separators. "a.JPG" looks for "JPG" and is found in "gif,jpg"; "a.html" looks for
// "tml", which the entry "html" contains. Names of three characters or fewer are looked for whole,
// and an empty list allows every name.
bool UploadFile::ExtensionAllowed(const std::u16string& name) const {
    if (ExtName_.empty()) return true;
    std::u16string last = name.size() > 3 ? name.substr(name.size() - 3) : name;
    return win32::UpperCase(ExtName_).find(win32::UpperCase(last)) != std::u16string::npos;
}

// Call it after the last check that can refuse the file, so that FileSize and DBContent describe
// the last accepted upload and not a refused one.
void UploadFile::Keep(const TakenFile& file) {
    FileSize_ = LONG(file.data.size());
    DBContent_ = com::Variant::Bytes(std::as_bytes(std::span(file.data.data(), file.data.size())));
}

// The order of the checks decides which answer a page sees when several apply: empty text for no
// file, then "3" for an existing target, "1" for the extension, "0" for the size. Failures of the
// path or the write are raised as script errors instead. Success returns the client's file name,
// even when DestFileName named the target.
HRESULT UploadFile::SaveFile(BSTR strTag, BSTR strPath, VARIANT_BOOL strWay, BSTR DestFileName, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    TakenFile file = TakeFileName(strTag);
    if (FAILED(file.hr)) return file.hr;
    if (file.refused) return SetText(result, u"");

    // "strPath, a separator, the name", in this platform's separator.
    const bool clientNamed = SysStringLen(DestFileName) == 0;
    // SysStringLen takes a null string as length 0, so an omitted DestFileName and an empty one
    // both fall back to the client's name.
    std::u16string leaf = clientNamed ? file.name : std::u16string(com::View(DestFileName));
    std::string path =
        win32::WideToAnsi(std::u16string(com::View(strPath)) + std::u16string(win32::PathSeparator()) + leaf);

    // Just VARIANT_FALSE protects an existing file; with other values the save goes on and
    // replaces it.
    if (strWay == VARIANT_FALSE && Exists(path)) return SetText(result, u"3");
    if (!ExtensionAllowed(file.name)) return SetText(result, u"1");
    TakeFileData(&file);
    if (FAILED(file.hr)) return file.hr;
    if (file.refused) return SetText(result, file.refusal);

    // The client's name is outside input: it may only name a file in strPath itself.
    if (path.find('\0') != std::string::npos) return Fail(52);
    // This check is for the client's name alone; a DestFileName given by the page is not held to
    // it.
    if (clientNamed && !win32::PlainFileName(win32::WideToAnsi(leaf))) return Fail(75);
    // The result is already a script error number, with 0 for success.
    if (int error = win32::SaveReplacing(path, file.data); error != 0) return Fail(error);
    // Comes after the write, so a failed save leaves the earlier FileSize and DBContent in place.
    Keep(file);
    return SetText(result, file.name);
}

// Touches no database: it runs SaveFile's checks except those on the target path and leaves the
// bytes in DBContent for the page to store. The second argument is accepted and ignored.
HRESULT UploadFile::SaveFileToDb(BSTR strTag, BSTR, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    TakenFile file = TakeFileName(strTag);
    if (FAILED(file.hr)) return file.hr;
    if (file.refused) return SetText(result, u"");
    if (!ExtensionAllowed(file.name)) return SetText(result, u"1");
    TakeFileData(&file);
    if (FAILED(file.hr)) return file.hr;
    if (file.refused) return SetText(result, file.refusal);
    Keep(file);
    return SetText(result, file.name);
}

// Stores a disk file in the first field of the record that the query opens on. The recordset is
// opened before the file, so a bad query is reported first. Early returns skip Update and Close,
// so the appended chunks are not committed by this method. On success the result stays an empty
// variant.
HRESULT UploadFile::SaveToDB(BSTR DiskFile, BSTR strconn, BSTR ssql, VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    VariantInit(result);
    com::Ptr<IDispatch> recordset;
    HRESULT hr = com::CreateObject("ADODB.Recordset", recordset.Out());
    if (FAILED(hr)) return hr;
    // Has to be set while the recordset is still closed, since opening it uses the location.
    hr = com::PutProperty(recordset.get(), "CursorLocation", com::Variant::I4(adUseClient));
    if (FAILED(hr)) return hr;
    // Opened updatable (optimistic locking), so that the bytes can be stored by Update below.
    com::Variant source = com::Variant::Text16(com::View(ssql));
    com::Variant connection = com::Variant::Text16(com::View(strconn));
    // Left out on purpose of position: the lock type is the fourth argument, so the third needs an
    // explicit "missing" to get its default.
    com::Variant cursorType = com::Variant::Missing();
    com::Variant lockType = com::Variant::I4(adLockOptimistic);
    hr = com::CallMethod(recordset.get(), "Open", {&source, &connection, &cursorType, &lockType}, nullptr);
    if (FAILED(hr)) return hr;

    std::string path = win32::WideToAnsi(com::View(DiskFile));
    // The C call would stop at a NUL and open a different, shorter path, so such a path is not
    // tried at all.
    std::FILE* in = path.find('\0') == std::string::npos ? std::fopen(path.c_str(), "rb") : nullptr;
    // The NUL case is told apart first because fopen did not run then and errno would be left over
    // from something else.
    if (in == nullptr) return path.find('\0') != std::string::npos ? Fail(52) : FileSystemError(errno, true);
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    // Closes the file on every return below.
    std::unique_ptr<std::FILE, Closer> file(in);
    // Stays -1 when the seek fails, and ftell also gives -1 on failure, so the test below covers
    // both.
    long long length = -1;
    if (std::fseek(in, 0, SEEK_END) == 0) length = std::ftell(in);
    if (length < 0 || std::fseek(in, 0, SEEK_SET) != 0) return Fail(75);

    // With an empty file the field is left as it was, while Update and Close still run.
    if (length != 0) {
        com::Variant fields, field;
        hr = com::GetProperty(recordset.get(), "Fields", &fields);
        if (FAILED(hr)) return hr;
        if (fields.vt != VT_DISPATCH || fields.pdispVal == nullptr) return Fail(91);
        // The target is the first column the query selects, whatever its name.
        com::Variant index = com::Variant::I4(0);
        hr = com::CallMethod(fields.pdispVal, "Item", {&index}, &field);
        if (FAILED(hr)) return hr;
        if (field.vt != VT_DISPATCH || field.pdispVal == nullptr) return Fail(91);
        // Drops the old content before the first chunk is appended.
        hr = com::PutProperty(field.pdispVal, "Value", com::Variant::Null());
        if (FAILED(hr)) return hr;
        // Whole chunks, then the rest.
        std::string buffer(kChunk, '\0');
        long long left = length;
        while (left > 0) {
            // A file of 10,000 bytes goes out as 4096, 4096 and 1808.
            std::size_t want = std::size_t(std::min<long long>(left, kChunk));
            // A short read means an error or a file that shrank after it was measured. Leaving
            // here comes before Update.
            if (std::fread(buffer.data(), 1, want, in) != want) return Fail(57);
            com::Variant chunk = com::Variant::Bytes(std::as_bytes(std::span(buffer.data(), want)));
            hr = com::CallMethod(field.pdispVal, "AppendChunk", {&chunk}, nullptr);
            if (FAILED(hr)) return hr;
            left -= static_cast<long long>(want);
        }
    }
    // The bytes have been handed over, so the file need not stay open while the database works.
    file.reset();
    hr = com::CallMethod(recordset.get(), "Update", {}, nullptr);
    if (FAILED(hr)) return hr;
    hr = com::CallMethod(recordset.get(), "Close", {}, nullptr);
    if (FAILED(hr)) return hr;
    return S_OK;
}

// A path with a NUL in it answers false instead of raising an error.
HRESULT UploadFile::FileExists(BSTR sourcefile, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    std::string path = win32::WideToAnsi(com::View(sourcefile));
    *result = path.find('\0') == std::string::npos && Exists(path) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

namespace {

// Puts a text result into an Invoke's result variant (or frees it when the caller wants none).
void ReturnText(BSTR text, VARIANT* result) {
    if (result == nullptr) {
        SysFreeString(text);
        return;
    }
    // Releases what the variant held before; done after the type is overwritten, that content
    // would be lost.
    VariantClear(result);
    result->vt = VT_BSTR;
    result->bstrVal = text;
}

void ReturnLong(LONG value, VARIANT* result) {
    if (result == nullptr) return;
    VariantClear(result);
    result->vt = VT_I4;
    result->lVal = value;
}

// The scripting context out of an argument: a dispatch or unknown pointer, possibly by reference.
HRESULT ContextArg(DISPPARAMS* params, com::Ptr<IScriptingContext>* context) {
    VARIANT* arg = com::PositionalArg(params, 0);
    if (arg == nullptr) return DISP_E_PARAMNOTOPTIONAL;
    com::Variant plain;
    HRESULT hr = VariantCopyInd(&plain, arg);
    if (FAILED(hr)) return hr;
    // The dispatch and unknown pointers share their place in the variant, and IDispatch derives
    // from IUnknown, so one null test and one QueryInterface serve both. An argument that is no
    // object gives 424; an object without the needed interface gives 13.
    if ((plain.vt != VT_DISPATCH && plain.vt != VT_UNKNOWN) || plain.punkVal == nullptr)
        return com::ReportScriptError(424, kSource);
    hr = plain.punkVal->QueryInterface(IID_IScriptingContext, context->OutVoid());
    return FAILED(hr) ? com::ReportScriptError(13, kSource) : S_OK;
}

}  // namespace

// Runs in the same steps for most members: convert the arguments, stop at the first failure, call
// the method, and fill the result on success. A failing hr is passed on to InvokeResult with the
// exception info at the end.
HRESULT UploadFile::Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepInfo, UINT* argErr) {
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    // These hold the converted arguments until the call returns, so the strings passed to the
    // methods stay valid throughout.
    com::Variant a, b, c, d;
    HRESULT hr = DISP_E_MEMBERNOTFOUND;
    BSTR text = nullptr;
    switch (member) {
        case DISPID_UploadFile_FileSize:
        case DISPID_UploadFile_MaxSize: {
            const bool size = member == DISPID_UploadFile_FileSize;
            if (put) {
                VARIANT* value = com::PutValue(params);
                // Converts what the script has, so the text "1000" works as a number.
                hr = value ? VariantChangeType(&a, value, 0, VT_I4) : DISP_E_PARAMNOTOPTIONAL;
                if (SUCCEEDED(hr)) hr = size ? put_FileSize(a.lVal) : put_MaxSize(a.lVal);
            } else {
                LONG value = 0;
                hr = size ? get_FileSize(&value) : get_MaxSize(&value);
                if (SUCCEEDED(hr)) ReturnLong(value, result);
            }
            break;
        }
        case DISPID_UploadFile_ExtName:
            if (put) {
                VARIANT* value = com::PutValue(params);
                hr = value ? VariantChangeType(&a, value, 0, VT_BSTR) : DISP_E_PARAMNOTOPTIONAL;
                if (SUCCEEDED(hr)) hr = put_ExtName(a.bstrVal);
            } else {
                hr = get_ExtName(&text);
                if (SUCCEEDED(hr)) ReturnText(text, result);
            }
            break;
        case DISPID_UploadFile_DBContent:
            if (put) {
                VARIANT* value = com::PutValue(params);
                hr = value ? put_DBContent(*value) : DISP_E_PARAMNOTOPTIONAL;
            } else {
                hr = get_DBContent(&a);
                if (SUCCEEDED(hr) && result) {
                    VariantClear(result);
                    *result = a;
                    // The line above moved the contents over bit by bit, so `a` has to forget
                    // them, or they would be freed twice.
                    VariantInit(&a);
                }
            }
            break;
        case DISPID_UploadFile_Request:
            hr = com::ArgAs(params, 0, VT_BSTR, &a, argErr);
            if (SUCCEEDED(hr)) hr = Request(a.bstrVal, &text);
            if (SUCCEEDED(hr)) ReturnText(text, result);
            break;
        case DISPID_UploadFile_SaveFile:
            hr = com::ArgAs(params, 0, VT_BSTR, &a, argErr);
            if (SUCCEEDED(hr)) hr = com::ArgAs(params, 1, VT_BSTR, &b, argErr);
            if (SUCCEEDED(hr)) hr = com::ArgAs(params, 2, VT_BOOL, &c, argErr);
            // When the fourth argument is left out, `d` stays empty and SaveFile gets null, which
            // selects the client's file name.
            if (SUCCEEDED(hr) && com::ArgGiven(params, 3)) hr = com::ArgAs(params, 3, VT_BSTR, &d, argErr);
            if (SUCCEEDED(hr))
                hr = SaveFile(a.bstrVal, b.bstrVal, c.boolVal, d.vt == VT_BSTR ? d.bstrVal : nullptr, &text);
            if (SUCCEEDED(hr)) ReturnText(text, result);
            break;
        case DISPID_UploadFile_FileType:
            hr = com::ArgAs(params, 0, VT_BSTR, &a, argErr);
            if (SUCCEEDED(hr)) hr = FileType(&a.bstrVal, &text);
            if (SUCCEEDED(hr)) ReturnText(text, result);
            break;
        case DISPID_UploadFile_OnStartPage: {
            com::Ptr<IScriptingContext> context;
            hr = ContextArg(params, &context);
            // OnStartPage takes a pointer to a pointer, so a plain copy is passed while `context`
            // keeps hold of the object.
            IScriptingContext* raw = context.get();
            if (SUCCEEDED(hr)) hr = OnStartPage(&raw);
            break;
        }
        case DISPID_UploadFile_About:
            hr = About();
            break;
        case DISPID_UploadFile_SaveFileToDb:
            hr = com::ArgAs(params, 0, VT_BSTR, &a, argErr);
            if (SUCCEEDED(hr) && com::ArgGiven(params, 1)) hr = com::ArgAs(params, 1, VT_BSTR, &b, argErr);
            if (SUCCEEDED(hr)) hr = SaveFileToDb(a.bstrVal, b.vt == VT_BSTR ? b.bstrVal : nullptr, &text);
            if (SUCCEEDED(hr)) ReturnText(text, result);
            break;
        case DISPID_UploadFile_SaveToDB:
            hr = com::ArgAs(params, 0, VT_BSTR, &a, argErr);
            if (SUCCEEDED(hr)) hr = com::ArgAs(params, 1, VT_BSTR, &b, argErr);
            if (SUCCEEDED(hr)) hr = com::ArgAs(params, 2, VT_BSTR, &c, argErr);
            if (SUCCEEDED(hr)) hr = SaveToDB(a.bstrVal, b.bstrVal, c.bstrVal, &d);
            if (SUCCEEDED(hr) && result) {
                VariantClear(result);
                *result = d;
                // Ownership has passed to the result, as with DBContent above.
                VariantInit(&d);
            }
            break;
        case DISPID_UploadFile_FileExists: {
            VARIANT_BOOL exists = VARIANT_FALSE;
            hr = com::ArgAs(params, 0, VT_BSTR, &a, argErr);
            if (SUCCEEDED(hr)) hr = FileExists(a.bstrVal, &exists);
            if (SUCCEEDED(hr) && result) {
                VariantClear(result);
                result->vt = VT_BOOL;
                result->boolVal = exists;
            }
            break;
        }
        default:
            break;
    }
    // Both outcomes leave through here, including the not-found code that hr started with.
    return com::InvokeResult(hr, excepInfo);
}

}  // namespace quillpost
