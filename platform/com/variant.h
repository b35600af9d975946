// VARIANT for the kinds the system passes (empty, null, 16/32-bit integers, byte, boolean, BSTR,
// dispatch and unknown pointers, error codes such as the "missing" optional argument, byte arrays,
// and by-reference forms of these), and the one-dimensional byte SAFEARRAY; on Windows the system's own
// (oleaut32). A VARIANT owns what it holds (a BSTR, a reference, an array) unless VT_BYREF is set.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/interfaces.h"

#ifndef _WIN32
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

// Only one-dimensional arrays of bytes (VT_UI1) are made by this runtime.
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        SHORT iVal;
        BYTE bVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
    };
};

void VariantInit(VARIANT* v);
// Frees what the variant owns and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// Deep copy (a new BSTR, a new array, an AddRef); dest is cleared first.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Copy with by-reference forms replaced by what they point at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Converts to I2, I4, UI1, BOOL, BSTR or a copy of the same kind (as the scripting language would:
// numbers and "True"/"False" from text, -1 for true). DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW on failure;
// dest may equal src.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);

#endif  // _WIN32

namespace com {

// A byte array with lower bound 0 holding a copy of `bytes`; null when out of memory.
SAFEARRAY* ByteArrayFrom(std::span<const std::byte> bytes);
// The bytes of a byte array (valid while the array lives); empty for null.
std::span<const std::byte> BytesOf(SAFEARRAY* array);

// A VARIANT that clears itself when destroyed. Move-only.
class Variant : public VARIANT {
public:
    Variant() { VariantInit(this); }
    Variant(Variant&& other) noexcept : VARIANT(other) { VariantInit(&other); }
    Variant& operator=(Variant&& other) noexcept {
        if (this != &other) {
            VariantClear(this);
            static_cast<VARIANT&>(*this) = other;
            VariantInit(&other);
        }
        return *this;
    }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(this); }

    static Variant I2(SHORT value);
    static Variant I4(LONG value);
    static Variant Bool(bool value);
    static Variant Text(std::string_view utf8);
    static Variant Text16(std::u16string_view text);
    static Variant Null();
    // The "missing" optional argument: VT_ERROR with DISP_E_PARAMNOTFOUND.
    static Variant Missing();
    // Holds its own reference (AddRef).
    static Variant Dispatch(IDispatch* object);
    static Variant Bytes(std::span<const std::byte> bytes);
    // VT_BYREF|VT_VARIANT pointing at `target`, which must outlive this variant.
    static Variant RefTo(VARIANT* target);

    bool IsMissing() const { return vt == VT_ERROR && scode == DISP_E_PARAMNOTFOUND; }
    // Text of a VT_BSTR (or convertible) value as UTF-8; empty when it does not convert.
    std::string Utf8() const;
};

}  // namespace com
