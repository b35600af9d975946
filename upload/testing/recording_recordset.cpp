// A test stand-in registered as ADODB.Recordset: it stores nothing and writes every call it receives,
// one line each, to the file named by $RECORDSET_LOG, so tests can see exactly what a caller sends
// (chunk sizes, the order of Update and Close).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/com/com.h"

// C linkage keeps the names unmangled and default visibility keeps them exported, so a loader can
// find the entry points by name.
#define RECORDING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr CLSID CLSID_RecordingRecordset{0x7B3E2F40, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};

// Opens, appends and closes for each line, so the lines so far are in the file even if the process
// dies later. When the variable is unset or the file can't be opened, the line is dropped
// silently.
void Log(const std::string& line) {
    const char* path = std::getenv("RECORDSET_LOG");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Follows a by-reference argument to its value first, so both forms log alike. A byte array shows
// just its length: a full chunk reads "4096 bytes".
std::string Describe(const VARIANT* v) {
    if (v == nullptr) return "none";
    com::Variant plain;
    VariantCopyInd(&plain, v);
    if (plain.vt == VT_NULL) return "Null";
    if (plain.IsMissing()) return "missing";
    if (plain.vt == (VT_ARRAY | VT_UI1)) return std::to_string(com::BytesOf(plain.parray).size()) + " bytes";
    return plain.Utf8();
}

// DISPID_VALUE marks a default member, so Fields(0) reaches Item without naming it. kValue below
// can share the id because the two classes have separate member tables.
enum : DISPID { kCursorLocation = 1, kOpen, kUpdate, kClose, kFields, kItem = DISPID_VALUE };
constexpr com::DispMember kMembers[] = {
    {"CursorLocation", kCursorLocation}, {"Open", kOpen}, {"Update", kUpdate}, {"Close", kClose}, {"Fields", kFields}};
constexpr com::DispMember kCollectionMembers[] = {{"Item", kItem}};
enum : DISPID { kValue = DISPID_VALUE, kAppendChunk = 1 };
constexpr com::DispMember kFieldMembers[] = {{"Value", kValue}, {"AppendChunk", kAppendChunk}};

// Value is accepted just as a put; reading it answers DISP_E_MEMBERNOTFOUND.
class Field final : public com::Object<IDispatch> {
public:
    Field() : Object(IID_IDispatch, kFieldMembers) {}
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        if (member == kValue && (flags & DISPATCH_PROPERTYPUT)) Log("Value=" + Describe(com::PutValue(params)));
        else if (member == kAppendChunk) Log("AppendChunk " + Describe(com::PositionalArg(params, 0)));
        else return DISP_E_MEMBERNOTFOUND;
        return S_OK;
    }
};

class Fields final : public com::Object<IDispatch> {
public:
    Fields() : Object(IID_IDispatch, kCollectionMembers) {}
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (member != kItem) return DISP_E_MEMBERNOTFOUND;
        Log("Fields(" + Describe(com::PositionalArg(params, 0)) + ")");
        VariantClear(result);
        result->vt = VT_DISPATCH;
        // Whatever the index, the answer is a new Field; the index survives only in the log.
        result->pdispVal = new Field;
        return S_OK;
    }
};

class Recordset final : public com::Object<IDispatch> {
public:
    Recordset() : Object(IID_IDispatch, kMembers) {}
    // Marks the object's destruction, so the log shows whether Close came before it.
    ~Recordset() { Log("Release"); }
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
        switch (member) {
            case kCursorLocation:
                if (flags & DISPATCH_PROPERTYPUT) Log("CursorLocation=" + Describe(com::PutValue(params)));
                return S_OK;
            case kOpen: {
                std::string line = "Open";
                // Joins the arguments in call order. SaveToDB's call gives the query, the
                // connection text, "missing" for the cursor type and the lock type, with "|"
                // between them.
                for (UINT i = 0; i < com::PositionalCount(params); ++i)
                    line += (i ? "|" : " ") + Describe(com::PositionalArg(params, i));
                Log(line);
                return S_OK;
            }
            case kUpdate: Log("Update"); return S_OK;
            case kClose: Log("Close"); return S_OK;
            // Logs nothing itself; the line comes from Item when the collection is indexed.
            case kFields:
                VariantClear(result);
                result->vt = VT_DISPATCH;
                result->pdispVal = new Fields;
                return S_OK;
            default: return DISP_E_MEMBERNOTFOUND;
        }
    }
};

com::ClassFactory<Recordset> factory;

}  // namespace

RECORDING_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (clsid != CLSID_RecordingRecordset) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}
// S_FALSE keeps the module loaded, so the static factory stays valid and live objects need no
// count.
RECORDING_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }
// Claims the ProgID by which SaveToDB creates its recordset. The module finds its own file from
// the address of this function.
RECORDING_EXPORT HRESULT DllRegisterServer() {
    return com::RegisterClass(CLSID_RecordingRecordset, "ADODB.Recordset", "recording recordset",
                              com::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer)), "Both");
}
RECORDING_EXPORT HRESULT DllUnregisterServer() { return com::UnregisterClass(CLSID_RecordingRecordset, "ADODB.Recordset"); }
