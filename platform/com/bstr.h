// BSTR: UTF-16 text with a 32-bit byte-length prefix stored just before the characters, and a
// terminating zero after them. May hold zeros inside; a null BSTR means the empty text.
// Allocation and freeing go through this runtime only (oleaut32 on Windows), so a BSTR may pass
// between libraries. Our code holds text as char16_t; OLECHAR is wchar_t on Windows, so the views
// below are where the two meet.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"

#ifndef _WIN32
BSTR SysAllocString(LPCOLESTR text);
// Copies `length` characters from `text`, or makes a zeroed text of that length when text is null.
BSTR SysAllocStringLen(LPCOLESTR text, UINT length);
// A BSTR holding `length` bytes (copied from `bytes` when not null); its character length is length/2.
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);
#endif  // _WIN32

namespace com {

// UTF-8 <-> BSTR. Invalid UTF-8 bytes and unpaired surrogates become U+FFFD.
BSTR BstrFromUtf8(std::string_view utf8);
BSTR BstrFromUtf16(std::u16string_view text);
std::string Utf8FromBstr(BSTR text);
std::string Utf8FromUtf16(std::u16string_view text);
std::u16string Utf16FromUtf8(std::string_view utf8);
static_assert(sizeof(OLECHAR) == sizeof(char16_t), "OLECHAR holds UTF-16 units");
// The same UTF-16 units seen as the system's OLECHAR, and back.
inline OLECHAR* Ole(char16_t* text) { return reinterpret_cast<OLECHAR*>(text); }
inline const OLECHAR* Ole(const char16_t* text) { return reinterpret_cast<const OLECHAR*>(text); }
inline const char16_t* Utf16(const OLECHAR* text) { return reinterpret_cast<const char16_t*>(text); }
// The characters of a zero-terminated OLECHAR text (not a BSTR: it may hold zeros and knows its length).
inline std::u16string_view ViewTerminated(const OLECHAR* text) {
    return text ? std::u16string_view(Utf16(text)) : u"";
}
inline std::u16string_view View(BSTR text) { return {text ? Utf16(text) : u"", SysStringLen(text)}; }

// Owns one BSTR; frees it when destroyed.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::string_view utf8) : text_(BstrFromUtf8(utf8)) {}
    explicit Bstr(std::u16string_view text) : text_(BstrFromUtf16(text)) {}
    static Bstr Adopt(BSTR text) {
        Bstr b;
        b.text_ = text;
        return b;
    }
    Bstr(Bstr&& other) noexcept : text_(other.Detach()) {}
    Bstr& operator=(Bstr&& other) noexcept {
        if (this != &other) Reset(other.Detach());
        return *this;
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(text_); }

    BSTR get() const { return text_; }
    // For an out parameter: frees the current text first.
    BSTR* Out() {
        Reset(nullptr);
        return &text_;
    }
    BSTR Detach() {
        BSTR t = text_;
        text_ = nullptr;
        return t;
    }
    void Reset(BSTR text) {
        SysFreeString(text_);
        text_ = text;
    }
    UINT Length() const { return SysStringLen(text_); }
    std::u16string_view View() const { return com::View(text_); }
    std::string Utf8() const { return Utf8FromBstr(text_); }

private:
    BSTR text_ = nullptr;
};

}  // namespace com
