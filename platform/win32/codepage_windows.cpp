#include "platform/win32/codepage.h"

#include <windows.h>

#include <string>

#include "platform/unicode/utf8.h"

namespace win32 {
namespace {

constexpr char16_t kKeptByte = 0xDC00;  // + byte (0x80..0xFF) for a byte that is not UTF-8

bool IsKeptByte(char16_t c) { return c >= kKeptByte + 0x80 && c <= kKeptByte + 0xFF; }

// The code page a codeset name means: "UTF-8", "CP<number>", or the system's ANSI code page.
UINT CodePageOf(const std::string& codeset) {
    if (codeset == "UTF-8" || codeset == "utf8" || codeset == "UTF8") return CP_UTF8;
    if (codeset.size() > 2 && (codeset[0] == 'C' || codeset[0] == 'c') && (codeset[1] == 'P' || codeset[1] == 'p'))
        return UINT(std::stoul(codeset.substr(2)));
    return CP_ACP;
}

}  // namespace

const std::string& AnsiCodeset() {
    static const std::string codeset = GetACP() == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(GetACP());
    return codeset;
}

std::u16string AnsiToWide(std::string_view bytes) { return BytesToWide(bytes, AnsiCodeset()); }
std::string WideToAnsi(std::u16string_view text) { return WideToBytes(text, AnsiCodeset()); }

// UTF-8 keeps a byte that is not UTF-8 as itself, as on the other platforms; in the other code pages
// every byte has its character in the system's table.
std::u16string BytesToWide(std::string_view bytes, const std::string& codeset) {
    const UINT page = CodePageOf(codeset);
    if (page == CP_UTF8)
        return unicode::Utf16FromUtf8(bytes, [](unsigned char byte) { return char16_t(kKeptByte + byte); });
    if (bytes.empty()) return {};
    const int length = MultiByteToWideChar(page, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    std::wstring wide(std::size_t(length > 0 ? length : 0), L'\0');
    if (length > 0) MultiByteToWideChar(page, 0, bytes.data(), int(bytes.size()), wide.data(), length);
    return std::u16string(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
}

// Text the code page cannot show becomes '?'.
std::string WideToBytes(std::u16string_view text, const std::string& codeset) {
    const UINT page = CodePageOf(codeset);
    if (page == CP_UTF8) {
        return unicode::Utf8FromUtf16(text, [](char16_t unit, std::string& out) {
            out.push_back(IsKeptByte(unit) ? char(unit - kKeptByte) : '?');
        });
    }
    if (text.empty()) return {};
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = WideCharToMultiByte(page, 0, wide, int(text.size()), nullptr, 0, "?", nullptr);
    std::string out(std::size_t(length > 0 ? length : 0), '\0');
    if (length > 0) WideCharToMultiByte(page, 0, wide, int(text.size()), out.data(), length, "?", nullptr);
    return out;
}

}  // namespace win32
