// The scanner of a multipart/form-data request body held whole in memory, in the exact layout that
// browsers send: it finds the delimiter line, the part of a field by its name, a field's value, the
// declared content type and the client file name and bytes of a file field. Pure functions over the
// body; results are views into it (valid while the body lives) or an error number of the scripting
// language: 9 when a scan runs past the last byte, 6 when the first line is too long. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace quillpost {

enum class ScanError { None = 0, Overflow = 6, SubscriptOutOfRange = 9 };

// A position in the body (index from 0), -1 for "none", unless error is set.
struct ScanPos {
    long long pos = -1;
    ScanError error = ScanError::None;
};

// A piece of the body: `found` false means "nothing" (the empty text result), unless error is set.
struct ScanText {
    ScanError error = ScanError::None;
    bool found = false;
    std::string_view bytes;
};

// The client's file name of a file field (without its client folder) and where its closing quote is.
struct ScanFileName {
    ScanError error = ScanError::None;
    bool found = false;  // false: no such field, or no file chosen in it
    std::string_view name;
    long long closingQuote = -1;
};

// The bytes of the first line: the index of its last byte (BoundaryLast). The line must end in a CR
// (error 9 otherwise) and may hold at most 32,767 bytes, as BoundaryLast is a 16-bit counter (error 6).
// The first byte is never taken as the line end.
struct BoundaryScan {
    ScanError error = ScanError::None;
    std::int16_t boundaryLast = 0;
};
BoundaryScan LocateBoundaryLast(std::string_view body);

// Decides whether the raw bytes of a part's name are the wanted name (the caller decodes them).
using NameEquals = std::function<bool(std::string_view rawName)>;

class BodyScanner {
public:
    // `boundaryLast` as found by LocateBoundaryLast for this body.
    BodyScanner(std::string_view body, std::int16_t boundaryLast) : body_(body), boundaryLast_(boundaryLast) {}

    std::string_view Boundary() const { return body_.substr(0, std::size_t(boundaryLast_) + 1); }

    // The first delimiter at or after `start`. `start` itself is always tried; later positions up to,
    // not including, BodyLast - BoundaryLast. -1 when none.
    ScanPos FindBoundary(long long start) const;
    // The position of the closing quote of the first part named so, -1 when none (the search ends at
    // the final delimiter, the one followed by "--").
    ScanPos FindPart(const NameEquals& name) const;
    // The value of an ordinary field: from after its header's blank line to before the CR LF that
    // precedes the next delimiter; not found when no part has the name, no delimiter follows or the
    // value would end before it starts.
    ScanText FieldValue(const NameEquals& name) const;
    // The raw bytes of a file field's header from the LF after the file name's quote through the first
    // byte after the Content-Type line (the caller removes the header name, CR and LF); not found when
    // no part has the name or no file was chosen.
    ScanText FileTypeBytes(const NameEquals& name) const;
    // The client's file name, cut after the last backslash or slash before its final byte.
    ScanFileName ClientFileName(const NameEquals& name) const;
    // The file's bytes for a name found by ClientFileName: from after the headers' blank line to
    // before the CR LF that precedes the next delimiter. A truncated body (no delimiter follows) and
    // a part whose data would end before it starts are error 9: nothing to save.
    ScanText FileData(long long closingQuote) const;

private:
    long long Last() const { return static_cast<long long>(body_.size()) - 1; }
    // The first position at or after `from` holding `needle`, or -1 when none lies wholly in the body.
    long long Search(long long from, std::string_view needle) const;

    std::string_view body_;
    std::int16_t boundaryLast_;
};

}  // namespace quillpost
