/*
 * Builds owning Variant values from plain C++ data and reads them back as bytes or UTF-8 text.
 * Each factory starts from an empty Variant and sets the type tag together with the matching union
 * member, because the destructor's VariantClear decides by the tag what to free. The array helpers
 * carry bytes into and out of byte SAFEARRAYs.
 */
#include "platform/com/variant.h"

#include <cstring>

namespace com {

SAFEARRAY* ByteArrayFrom(std::span<const std::byte> bytes) {
    // Keeps the element count within a LONG, since bounds are LONGs; larger input gives null, just
    // as a failed allocation does.
    if (bytes.size() > 0x7FFFFFFFu) return nullptr;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, ULONG(bytes.size()));
    if (array != nullptr && !bytes.empty()) std::memcpy(array->pvData, bytes.data(), bytes.size());
    return array;
}

std::span<const std::byte> BytesOf(SAFEARRAY* array) {
    if (array == nullptr || array->cbElements != 1) return {};
    return {static_cast<const std::byte*>(array->pvData), array->rgsabound[0].cElements};
}

Variant Variant::I2(SHORT value) {
    Variant v;
    v.vt = VT_I2;
    v.iVal = value;
    return v;
}

Variant Variant::I4(LONG value) {
    Variant v;
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

Variant Variant::Bool(bool value) {
    Variant v;
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

Variant Variant::Text(std::string_view utf8) {
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = BstrFromUtf8(utf8);
    return v;
}

Variant Variant::Text16(std::u16string_view text) {
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = BstrFromUtf16(text);
    return v;
}

Variant Variant::Null() {
    Variant v;
    v.vt = VT_NULL;
    return v;
}

Variant Variant::Missing() {
    Variant v;
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

Variant Variant::Dispatch(IDispatch* object) {
    Variant v;
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    // The destructor releases the pointer, so the variant needs a reference of its own.
    if (object) object->AddRef();
    return v;
}

Variant Variant::Bytes(std::span<const std::byte> bytes) {
    Variant v;
    v.parray = ByteArrayFrom(bytes);
    // The tag is set only once the array exists, so a failed allocation gives VT_EMPTY.
    if (v.parray != nullptr) v.vt = VT_ARRAY | VT_UI1;
    return v;
}

Variant Variant::RefTo(VARIANT* target) {
    Variant v;
    v.vt = VT_BYREF | VT_VARIANT;
    v.pvarVal = target;
    return v;
}

std::string Variant::Utf8() const {
    VARIANT text;
    // VariantChangeType clears its destination, so it must start as a valid variant.
    VariantInit(&text);
    // The system declares the source without const; it is only read.
    if (FAILED(VariantChangeType(&text, const_cast<Variant*>(this), 0, VT_BSTR))) return {};
    std::string out = Utf8FromBstr(text.bstrVal);
    VariantClear(&text);
    return out;
}

}  // namespace com
