#include "upload/scan.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/find_bytes.h"

namespace quillpost {
namespace {

constexpr char kCR = 13;
constexpr char kQuote = 34;
// Bytes from the delimiter's end to the opening quote of the name: CR LF and the 38 bytes of
// "Content-Disposition: form-data; name=" with its quote, plus one to step past the quote.
constexpr long long kNameOffset = 41;
// From the name's closing quote: quote, CR, LF, CR, LF.
constexpr long long kValueOffset = 5;
// From the name's closing quote to the client file name: quote, "; filename=" and its quote.
constexpr long long kFileNameOffset = 13;

ScanText TextError(ScanError error) {
    ScanText text;
    text.error = error;
    return text;
}

ScanFileName NameError(ScanError error) {
    ScanFileName name;
    name.error = error;
    return name;
}

}  // namespace

BoundaryScan LocateBoundaryLast(std::string_view body) {
    BoundaryScan result;
    const long long last = static_cast<long long>(body.size()) - 1;
    // Indices 1..32767 are the places the 16-bit counter can look at before it overflows.
    const long long limit = std::min<long long>(last, 32767);
    if (limit >= 1) {
        const void* cr = std::memchr(body.data() + 1, kCR, std::size_t(limit));
        if (cr != nullptr) {
            result.boundaryLast = std::int16_t(static_cast<const char*>(cr) - body.data() - 1);
            return result;
        }
    }
    result.error = last >= 32767 ? ScanError::Overflow : ScanError::SubscriptOutOfRange;
    return result;
}

long long BodyScanner::Search(long long from, std::string_view needle) const {
    if (from < 0 || from > Last()) return -1;
    const std::size_t at = win32::FindBytes(body_.substr(std::size_t(from)), needle);
    return at == std::string_view::npos ? -1 : from + static_cast<long long>(at);
}

ScanPos BodyScanner::FindBoundary(long long start) const {
    const long long stop = Last() - boundaryLast_;
    const std::string_view boundary = Boundary();
    if (start >= stop) {
        // Only `start` is tried; comparing past the end is the scan error.
        for (long long j = 0; j <= boundaryLast_; ++j) {
            if (start + j > Last()) return {-1, ScanError::SubscriptOutOfRange};
            if (body_[std::size_t(start + j)] != boundary[std::size_t(j)]) return {-1, ScanError::None};
        }
        return {start, ScanError::None};
    }
    // Positions start .. stop-1: a match there ends at most at stop-1+boundaryLast.
    std::string_view window = body_.substr(std::size_t(start), std::size_t(stop - start + boundaryLast_));
    const std::size_t at = win32::FindBytes(window, boundary);
    if (at == std::string_view::npos) return {-1, ScanError::None};
    return {start + static_cast<long long>(at), ScanError::None};
}

ScanPos BodyScanner::FindPart(const NameEquals& name) const {
    long long start = 0;
    for (;;) {
        ScanPos p = FindBoundary(start);
        if (p.error != ScanError::None || p.pos < 0) return p;
        // The final delimiter, followed by "--", ends the search.
        const long long after = p.pos + boundaryLast_ + 1;
        if (after > Last()) return {-1, ScanError::SubscriptOutOfRange};
        if (body_[std::size_t(after)] == '-') {
            if (after + 1 > Last()) return {-1, ScanError::SubscriptOutOfRange};
            if (body_[std::size_t(after + 1)] == '-') return {-1, ScanError::None};
        }
        const long long c = p.pos + boundaryLast_ + kNameOffset;
        if (c > Last()) return {-1, ScanError::SubscriptOutOfRange};
        const void* quote = std::memchr(body_.data() + c, kQuote, body_.size() - std::size_t(c));
        if (quote == nullptr) return {-1, ScanError::SubscriptOutOfRange};
        const long long q = static_cast<const char*>(quote) - body_.data();
        if (name(body_.substr(std::size_t(c), std::size_t(q - c)))) return {q, ScanError::None};
        start = c;
    }
}

ScanText BodyScanner::FieldValue(const NameEquals& name) const {
    ScanPos q = FindPart(name);
    if (q.error != ScanError::None) return TextError(q.error);
    if (q.pos < 0) return {};
    const long long begin = q.pos + kValueOffset;
    ScanPos e = FindBoundary(begin);
    if (e.error != ScanError::None) return TextError(e.error);
    if (e.pos < 0) return {};
    const long long end = e.pos - 3;  // last byte of the value
    if (end < begin) return {};
    return {ScanError::None, true, body_.substr(std::size_t(begin), std::size_t(end - begin + 1))};
}

ScanFileName BodyScanner::ClientFileName(const NameEquals& name) const {
    ScanPos q = FindPart(name);
    if (q.error != ScanError::None) return NameError(q.error);
    if (q.pos < 0) return {};
    const long long s = q.pos + kFileNameOffset;
    if (s > Last()) return NameError(ScanError::SubscriptOutOfRange);
    const void* quote = std::memchr(body_.data() + s, kQuote, body_.size() - std::size_t(s));
    if (quote == nullptr) return NameError(ScanError::SubscriptOutOfRange);
    const long long f = static_cast<const char*>(quote) - body_.data();
    if (f == s) return {};  // no file chosen
    long long start = s;
    for (long long k = f - 2; k >= s; --k) {
        if (body_[std::size_t(k)] == '\\' || body_[std::size_t(k)] == '/') {
            start = k + 1;
            break;
        }
    }
    return {ScanError::None, true, body_.substr(std::size_t(start), std::size_t(f - start)), f};
}

ScanText BodyScanner::FileTypeBytes(const NameEquals& name) const {
    ScanFileName file = ClientFileName(name);
    if (file.error != ScanError::None || !file.found) return TextError(file.error);
    const long long f = file.closingQuote;
    // The smallest j >= f+12 with CR LF at j-2 and j-1.
    const long long crlf = Search(f + 10, "\r\n");
    if (crlf < 0) return TextError(ScanError::SubscriptOutOfRange);
    const long long j = crlf + 2;
    if (j > Last()) return TextError(ScanError::SubscriptOutOfRange);
    return {ScanError::None, true, body_.substr(std::size_t(f + 2), std::size_t(j - (f + 2) + 1))};
}

ScanText BodyScanner::FileData(long long closingQuote) const {
    // The first d >= f-1 whose four preceding bytes are CR LF CR LF.
    const long long blank = Search(closingQuote - 5, "\r\n\r\n");
    if (blank < 0) return TextError(ScanError::SubscriptOutOfRange);
    const long long d = blank + 4;
    ScanPos e = FindBoundary(d);
    if (e.error != ScanError::None) return TextError(e.error);
    if (e.pos < 0) return TextError(ScanError::SubscriptOutOfRange);
    const long long size = (e.pos - 3) - d + 1;
    if (size < 0) return TextError(ScanError::SubscriptOutOfRange);
    return {ScanError::None, true, body_.substr(std::size_t(d), std::size_t(size))};
}

}  // namespace quillpost
