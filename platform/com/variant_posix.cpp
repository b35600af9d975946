/*
 * Implements the VARIANT and byte SAFEARRAY calls on top of the C heap and the BSTR functions. The
 * vt tag alone decides ownership: with VT_BYREF the variant borrows, otherwise a BSTR, interface
 * pointer or array belongs to it. VariantCopyInd and VariantChangeType first resolve by-reference
 * forms to a borrowed plain value, while VariantCopy keeps them as they are. The copying and
 * converting calls build an owned result in a local and only then clear and overwrite the
 * destination, so a failure leaves it unchanged.
 */
#include "platform/com/variant.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

// Whatever the variant held is forgotten, not freed, so this suits fresh storage or a value whose
// ownership has moved elsewhere.
void VariantInit(VARIANT* v) {
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    // A by-reference variant points at storage owned by someone else, so it is only reset.
    if ((v->vt & VT_BYREF) == 0) {
        if (v->vt & VT_ARRAY) {
            SafeArrayDestroy(v->parray);
        } else {
            switch (v->vt) {
                case VT_BSTR:
                    SysFreeString(v->bstrVal);
                    break;
                case VT_DISPATCH:
                    if (v->pdispVal) v->pdispVal->Release();
                    break;
                case VT_UNKNOWN:
                    if (v->punkVal) v->punkVal->Release();
                    break;
                default:
                    break;
            }
        }
    }
    // Going back to VT_EMPTY makes a second clear harmless.
    VariantInit(v);
    return S_OK;
}

namespace {

// Shallow-copies src into dest (already cleared), then takes ownership copies of what it holds.
HRESULT CopyOwned(VARIANT* dest, const VARIANT& src) {
    // Working on a local keeps dest untouched when a copy fails; dest is only written, never read,
    // so callers may pass uninitialised storage.
    VARIANT tmp = src;
    if ((tmp.vt & VT_BYREF) == 0) {
        if (tmp.vt & VT_ARRAY) {
            SAFEARRAY* copy = nullptr;
            if (tmp.parray != nullptr) {
                HRESULT hr = SafeArrayCopy(tmp.parray, &copy);
                if (FAILED(hr)) return hr;
            }
            tmp.parray = copy;
        } else if (tmp.vt == VT_BSTR) {
            if (tmp.bstrVal != nullptr) {
                // Copying by byte length keeps embedded zeros and an odd last byte, which a copy
                // up to the terminator would lose. A null BSTR stays null.
                tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src.bstrVal),
                                                    SysStringByteLen(src.bstrVal));
                if (tmp.bstrVal == nullptr) return E_OUTOFMEMORY;
            }
        } else if (tmp.vt == VT_DISPATCH || tmp.vt == VT_UNKNOWN) {
            // IDispatch derives from IUnknown and the union members share storage, so punkVal
            // serves both kinds.
            if (tmp.punkVal) tmp.punkVal->AddRef();
        }
    }
    *dest = tmp;
    return S_OK;
}

// The value a by-reference variant points at, as a plain (non-owning) variant.
HRESULT Dereference(const VARIANT& src, VARIANT* out) {
    VariantInit(out);
    if ((src.vt & VT_BYREF) == 0) {
        *out = src;
        return S_OK;
    }
    // byref overlays the typed pointer members, so this one test covers them all.
    if (src.byref == nullptr) return E_INVALIDARG;
    // Leaves the kind of the target: 0x4002 (VT_BYREF with VT_I2) becomes 0x0002.
    VARTYPE base = src.vt & ~VT_BYREF;
    // The target may itself be by reference, so the chain is followed: a reference to a variant
    // holding VT_BYREF|VT_I4 ends as a plain VT_I4.
    if (base == VT_VARIANT) return Dereference(*src.pvarVal, out);
    out->vt = base;
    if (base & VT_ARRAY) {
        out->parray = *src.pparray;
        return S_OK;
    }
    switch (base) {
        case VT_I2: out->iVal = *src.piVal; break;
        case VT_I4: out->lVal = *src.plVal; break;
        case VT_UI1: out->bVal = *src.pbVal; break;
        case VT_BOOL: out->boolVal = *src.pboolVal; break;
        case VT_ERROR: out->scode = *src.pscode; break;
        case VT_BSTR: out->bstrVal = *src.pbstrVal; break;
        case VT_DISPATCH: out->pdispVal = *src.ppdispVal; break;
        case VT_UNKNOWN: out->punkVal = *src.ppunkVal; break;
        default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

// Folds ASCII letters only ('a' 97 minus 32 is 'A' 65), so the result does not depend on the
// locale.
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? char16_t(a[i] - 32) : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? char16_t(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// A number out of text: optional blanks, an optional sign, decimal digits, optional blanks.
HRESULT ParseNumber(std::u16string_view text, long long* value) {
    std::string narrow;
    for (char16_t c : text) {
        // Must come before the narrowing cast, which would otherwise turn U+0131 (low byte 0x31)
        // into the digit '1'.
        if (c > 0x7F) return DISP_E_TYPEMISMATCH;
        narrow.push_back(char(c));
    }
    std::size_t b = narrow.find_first_not_of(" \t");
    std::size_t e = narrow.find_last_not_of(" \t");
    if (b == std::string::npos) return DISP_E_TYPEMISMATCH;
    std::string_view digits(narrow.data() + b, e - b + 1);
    // from_chars accepts a minus sign but not a plus, so without this "+5" would be a type
    // mismatch.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Digits too large for 64 bits are still a number, so they report overflow rather than a
    // mismatch.
    if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    // The whole trimmed text must be used up: "12a" and "1.5" stop early and are refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) return DISP_E_TYPEMISMATCH;
    *value = v;
    return S_OK;
}

// The value as a 64-bit integer, for the integer and boolean targets.
HRESULT ToInteger(const VARIANT& v, long long* out) {
    switch (v.vt) {
        case VT_EMPTY: *out = 0; return S_OK;
        case VT_I2: *out = v.iVal; return S_OK;
        case VT_I4: *out = v.lVal; return S_OK;
        case VT_UI1: *out = v.bVal; return S_OK;
        // Any nonzero boolVal becomes -1, so a stored 1 and a stored -1 convert alike.
        case VT_BOOL: *out = v.boolVal ? -1 : 0; return S_OK;
        case VT_BSTR: {
            // The words are compared without trimming blanks, so " True" goes on to ParseNumber
            // and fails there as a mismatch, while " 12 " converts.
            std::u16string_view t = com::View(v.bstrVal);
            if (EqualsIgnoringCase(t, u"True")) {
                *out = -1;
                return S_OK;
            }
            if (EqualsIgnoringCase(t, u"False")) {
                *out = 0;
                return S_OK;
            }
            return ParseNumber(t, out);
        }
        default: return DISP_E_TYPEMISMATCH;
    }
}

}  // namespace

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (dest == src) return S_OK;
    VARIANT copy;
    HRESULT hr = CopyOwned(&copy, *src);
    if (FAILED(hr)) return hr;
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    VARIANT plain;
    HRESULT hr = Dereference(*src, &plain);
    if (FAILED(hr)) return hr;
    VARIANT copy;
    // plain only borrows the pointers of src, so an owned copy is taken and plain itself is never
    // cleared.
    hr = CopyOwned(&copy, plain);
    if (FAILED(hr)) return hr;
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

// A value already of the wanted kind is copied, which is how objects and arrays get through
// although nothing else converts to them. Integer and boolean targets go through a 64-bit number
// and, except for booleans, a range check; text is built separately. The flags are ignored.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT, VARTYPE vt) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    VARIANT plain;
    HRESULT hr = Dereference(*src, &plain);
    if (FAILED(hr)) return hr;
    VARIANT result;
    VariantInit(&result);
    if (plain.vt == vt) {
        hr = CopyOwned(&result, plain);
        if (FAILED(hr)) return hr;
    } else if (vt == VT_I2 || vt == VT_I4 || vt == VT_UI1 || vt == VT_BOOL) {
        long long n = 0;
        hr = ToInteger(plain, &n);
        if (FAILED(hr)) return hr;
        // These kinds own nothing, so the overflow returns below need not clear result.
        result.vt = vt;
        if (vt == VT_I2) {
            // The text "40000" parses but overflows here, while as VT_I4 it fits.
            if (n < std::numeric_limits<SHORT>::min() || n > std::numeric_limits<SHORT>::max()) return DISP_E_OVERFLOW;
            result.iVal = SHORT(n);
        } else if (vt == VT_I4) {
            if (n < std::numeric_limits<LONG>::min() || n > std::numeric_limits<LONG>::max()) return DISP_E_OVERFLOW;
            result.lVal = LONG(n);
        } else if (vt == VT_UI1) {
            if (n < 0 || n > 255) return DISP_E_OVERFLOW;
            result.bVal = BYTE(n);
        } else {
            result.boolVal = n != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        }
    } else if (vt == VT_BSTR) {
        std::string text;
        switch (plain.vt) {
            case VT_EMPTY: break;
            case VT_I2: text = std::to_string(plain.iVal); break;
            case VT_I4: text = std::to_string(plain.lVal); break;
            case VT_UI1: text = std::to_string(plain.bVal); break;
            case VT_BOOL: text = plain.boolVal ? "True" : "False"; break;
            default: return DISP_E_TYPEMISMATCH;
        }
        result.vt = VT_BSTR;
        result.bstrVal = com::BstrFromUtf8(text);
        // Null is taken as a failed allocation, even when the text is empty.
        if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    // dest may be src, so this clear can free what plain points at; result has to be complete by
    // now.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    if (vt != VT_UI1) return nullptr;
    // Zeroed memory starts cLocks at 0; a stray count would make SafeArrayDestroy refuse the
    // array.
    auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (array == nullptr) return nullptr;
    array->cDims = 1;
    array->cbElements = 1;
    array->rgsabound[0].cElements = elements;
    array->rgsabound[0].lLbound = lowerBound;
    // Never a null data pointer, so an empty array still reads as "present".
    array->pvData = std::malloc(elements > 0 ? elements : 1);
    if (array->pvData == nullptr) {
        std::free(array);
        return nullptr;
    }
    if (elements > 0) std::memset(array->pvData, 0, elements);
    return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (array == nullptr) return S_OK;
    // Refusing while accesses are open keeps the pointers given out by SafeArrayAccessData valid.
    if (array->cLocks > 0) return HRESULT(0x8002000Du);  // DISP_E_ARRAYISLOCKED
    std::free(array->pvData);
    std::free(array);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    // Dimensions count from 1. The bound is inclusive: lower bound 0 with 3 elements gives 2, and
    // an empty array gives -1, so a loop from lower to upper bound does not run.
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = LONG(array->rgsabound[0].lLbound + LONG(array->rgsabound[0].cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (array == nullptr || data == nullptr) return E_INVALIDARG;
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    // An unmatched call is refused, as the unsigned count would wrap around from 0 and leave the
    // array locked.
    if (array == nullptr || array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
    if (array == nullptr || copy == nullptr) return E_INVALIDARG;
    // The copy keeps the lower bound but starts unlocked, whatever the lock count of the source.
    SAFEARRAY* c = SafeArrayCreateVector(VT_UI1, array->rgsabound[0].lLbound, array->rgsabound[0].cElements);
    if (c == nullptr) return E_OUTOFMEMORY;
    if (array->rgsabound[0].cElements > 0) std::memcpy(c->pvData, array->pvData, array->rgsabound[0].cElements);
    *copy = c;
    return S_OK;
}

