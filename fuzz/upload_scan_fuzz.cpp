// Fuzzes the multipart body scanner with whole bodies: every operation a page can run (fields, file
// names, content types, file data) must end in a result or error 9/6 and stay inside the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upload/scan.h"

namespace {

bool Inside(std::string_view body, std::string_view piece) {
    return piece.empty() || (piece.data() >= body.data() && piece.data() + piece.size() <= body.data() + body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the field name asked for, so names present in the corpus get found.
    static const char* const kNames[] = {"a", "file", "torrent", "title", "", "f"};
    if (size == 0) return 0;
    const std::string name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    // A copy of exactly the body's bytes, so reading one past its end is caught.
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    quillpost::BoundaryScan located = quillpost::LocateBoundaryLast(body);
    if (located.error != quillpost::ScanError::None) return 0;
    quillpost::BodyScanner scanner(body, located.boundaryLast);
    auto is = [&](std::string_view raw) { return raw == name; };

    quillpost::ScanText value = scanner.FieldValue(is);
    if (!Inside(body, value.bytes)) __builtin_trap();
    quillpost::ScanText type = scanner.FileTypeBytes(is);
    if (!Inside(body, type.bytes)) __builtin_trap();
    quillpost::ScanFileName file = scanner.ClientFileName(is);
    if (file.error == quillpost::ScanError::None && file.found) {
        if (!Inside(body, file.name) || file.name.empty()) __builtin_trap();
        quillpost::ScanText bytes = scanner.FileData(file.closingQuote);
        if (!Inside(body, bytes.bytes)) __builtin_trap();
    }
    for (long long start : {0LL, static_cast<long long>(body.size()) / 2, static_cast<long long>(body.size())}) {
        quillpost::ScanPos p = scanner.FindBoundary(start);
        if (p.error == quillpost::ScanError::None && p.pos >= 0 &&
            body.compare(std::size_t(p.pos), scanner.Boundary().size(), scanner.Boundary()) != 0)
            __builtin_trap();
    }
    return 0;
}
