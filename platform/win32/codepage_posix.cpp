#include "platform/win32/codepage.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/unicode/utf8.h"

namespace win32 {
namespace {

constexpr char16_t kKeptByte = 0xDC00;  // + byte (0x80..0xFF) for a byte that does not convert

bool IsUtf8(const std::string& codeset) { return codeset == "UTF-8" || codeset == "utf8" || codeset == "UTF8"; }

bool IsKeptByte(char16_t c) { return c >= kKeptByte + 0x80 && c <= kKeptByte + 0xFF; }

// A byte that is not UTF-8 is kept as a lone low surrogate, so it can go back out as itself.
std::u16string Utf8ToWide(std::string_view s) {
    return unicode::Utf16FromUtf8(s, [](unsigned char byte) { return char16_t(kKeptByte + byte); });
}

std::string WideToUtf8(std::u16string_view s) {
    return unicode::Utf8FromUtf16(s, [](char16_t unit, std::string& out) {
        out.push_back(IsKeptByte(unit) ? char(unit - kKeptByte) : '?');
    });
}

// Owns one conversion descriptor.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Converts as much as possible; returns false on an unconvertible or incomplete sequence,
    // leaving *in at it.
    bool Run(const char** in, std::size_t* inLeft, std::string* out) {
        while (*inLeft > 0) {
            char buffer[256];
            char* dst = buffer;
            std::size_t dstLeft = sizeof buffer;
            std::size_t r = iconv(cd_, const_cast<char**>(in), inLeft, &dst, &dstLeft);
            out->append(buffer, dst - buffer);
            if (r == std::size_t(-1) && errno != E2BIG) return false;
        }
        return true;
    }

private:
    iconv_t cd_;
};

void AppendUtf16le(const std::string& bytes, std::u16string* out) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out->push_back(char16_t(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
}

}  // namespace

const std::string& AnsiCodeset() {
    static const std::string codeset = [] {
        std::string name = "UTF-8";
        locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (loc != static_cast<locale_t>(0)) {
            const char* c = nl_langinfo_l(CODESET, loc);
            // The C/POSIX locale reports ASCII; we take it as UTF-8.
            if (c != nullptr && *c != '\0' && std::strcmp(c, "ANSI_X3.4-1968") != 0 && std::strcmp(c, "ASCII") != 0)
                name = c;
            freelocale(loc);
        }
        return name;
    }();
    return codeset;
}

std::u16string AnsiToWide(std::string_view bytes) { return BytesToWide(bytes, AnsiCodeset()); }
std::string WideToAnsi(std::u16string_view text) { return WideToBytes(text, AnsiCodeset()); }

std::u16string BytesToWide(std::string_view bytes, const std::string& codeset) {
    if (IsUtf8(codeset)) return Utf8ToWide(bytes);
    Converter conv("UTF-16LE", codeset.c_str());
    if (!conv.ok()) return Utf8ToWide(bytes);
    std::u16string out;
    const char* in = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        std::string piece;
        bool done = conv.Run(&in, &left, &piece);
        AppendUtf16le(piece, &out);
        if (!done) {
            out.push_back(char16_t(kKeptByte + static_cast<unsigned char>(*in)));
            ++in;
            --left;
        }
    }
    return out;
}

std::string WideToBytes(std::u16string_view text, const std::string& codeset) {
    if (IsUtf8(codeset)) return WideToUtf8(text);
    Converter conv(codeset.c_str(), "UTF-16LE");
    if (!conv.ok()) return WideToUtf8(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // Convert the run up to the next kept byte; kept bytes go out as themselves.
        std::size_t end = i;
        while (end < text.size() && !IsKeptByte(text[end])) ++end;
        std::string utf16;
        for (std::size_t k = i; k < end; ++k) {
            utf16.push_back(char(text[k] & 0xFF));
            utf16.push_back(char(text[k] >> 8));
        }
        const char* in = utf16.data();
        std::size_t left = utf16.size();
        while (left > 0) {
            if (conv.Run(&in, &left, &out)) break;
            // One character the codeset cannot show (a pair of units for a surrogate pair).
            std::size_t unit = (in - utf16.data()) / 2;
            char16_t c = text[i + unit];
            std::size_t skip = c >= 0xD800 && c <= 0xDBFF && left >= 4 ? 4 : 2;
            out.push_back('?');
            in += skip;
            left -= std::min(skip, left);
        }
        if (end < text.size()) out.push_back(char(text[end] - kKeptByte));
        i = end + 1;
    }
    return out;
}

}  // namespace win32
