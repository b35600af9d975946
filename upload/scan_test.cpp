// The body scanner on bodies laid out as browsers send them, and on the bad inputs a client can
// send instead: each gives its result or error 9/6, never a read outside the body.
#include "upload/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace quillpost {
namespace {

// The text without the two dashes that a body puts before it; with them the delimiter is 40 bytes,
// so boundaryLast is 39.
const std::string kBoundary = "----WebKitFormBoundaryx7Yq2pLm9AbCdEfG";

// The layout must match the scanner's fixed offsets byte for byte. With Field("a", "x") at
// position 0 the delimiter ends at 39, the name is at 39 + 41 = 80, its closing quote at 81 and
// the value at 81 + 5 = 86. The next delimiter is at 89, so the value also ends at 89 - 3 = 86.
std::string Field(const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string File(const std::string& name, const std::string& fileName, const std::string& data,
                 const std::string& type = "application/x-bittorrent") {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}

// The "--" stops FindPart. The four bytes after the boundary also put this delimiter before
// BodyLast - BoundaryLast, where a search from an earlier start can still reach it.
std::string End() { return "--" + kBoundary + "--\r\n"; }

// The lambda holds its own copy of the name and compares raw bytes, so case counts.
NameEquals Is(std::string wanted) {
    return [wanted](std::string_view raw) { return raw == wanted; };
}

// Holds a body and its scanner (which views it).
struct Scanned {
    // The scanner must be built from the member `body`, after the move, because it keeps a view of
    // those bytes. A copy of a Scanned would still view the first one's text.
    explicit Scanned(std::string b) : body(std::move(b)) {
        BoundaryScan located = LocateBoundaryLast(body);
        EXPECT_EQ(located.error, ScanError::None);
        scanner = BodyScanner(body, located.boundaryLast);
    }
    std::string body;
    BodyScanner scanner{"", 0};
};

TEST(LocateBoundaryLast, FirstLineUpToItsCarriageReturn) {
    EXPECT_EQ(LocateBoundaryLast("--ab\r\n").boundaryLast, 3);
    EXPECT_EQ(LocateBoundaryLast("x\r").boundaryLast, 0);
    // The first byte is never the line end.
    EXPECT_EQ(LocateBoundaryLast("\r\r").boundaryLast, 0);
    EXPECT_EQ(LocateBoundaryLast("\rab\r").boundaryLast, 2);
}

// The long rows sit on both sides of the limit. After 32,767 letters the CR is at index 32767, the
// last place searched, which gives 32766; one letter more puts it out of reach, error 6. With no
// CR in reach the body's last index decides: 32766 gives error 9, 32767 or more gives error 6.
TEST(LocateBoundaryLast, BadFirstLines) {
    struct Case {
        std::string body;
        ScanError error;
        int boundaryLast;
    } cases[] = {
        {"", ScanError::SubscriptOutOfRange, 0},
        {"\r", ScanError::SubscriptOutOfRange, 0},
        {"no carriage return at all\n", ScanError::SubscriptOutOfRange, 0},
        {std::string(32767, 'a') + "\r\n", ScanError::None, 32766},
        {std::string(32768, 'a') + "\r\n", ScanError::Overflow, 0},
        {std::string(40000, 'a'), ScanError::Overflow, 0},
        {std::string(32767, 'a'), ScanError::SubscriptOutOfRange, 0},
    };
    for (const Case& c : cases) {
        BoundaryScan r = LocateBoundaryLast(c.body);
        EXPECT_EQ(r.error, c.error) << c.body.size();
        if (c.error == ScanError::None) {
            EXPECT_EQ(r.boundaryLast, c.boundaryLast);
        }
    }
}

// The delimiters start at 0, 7 and 14, the last index is 16 and boundaryLast is 2, so the search
// covers positions before 14. From 8 the window is bytes 8 to 15, one short of the last "--b".
TEST(FindBoundary, FindsDelimitersButNotOneEndingAtTheLastByte) {
    Scanned s("--b\r\nxx--b\r\nyy--b");
    EXPECT_EQ(s.scanner.FindBoundary(0).pos, 0);
    EXPECT_EQ(s.scanner.FindBoundary(1).pos, 7);
    // The search stops before BodyLast - BoundaryLast, where the last "--b" starts.
    EXPECT_EQ(s.scanner.FindBoundary(8).pos, -1);
    EXPECT_EQ(s.scanner.FindBoundary(8).error, ScanError::None);
    // ... but a start there is always tried.
    EXPECT_EQ(s.scanner.FindBoundary(14).pos, 14);
    // A mismatch before the end is "none"; comparing past the end, or starting there, is error 9.
    EXPECT_EQ(s.scanner.FindBoundary(15).pos, -1);
    EXPECT_EQ(s.scanner.FindBoundary(15).error, ScanError::None);
    EXPECT_EQ(s.scanner.FindBoundary(17).error, ScanError::SubscriptOutOfRange);
    Scanned partial("--b\r\n--");
    // The dashes at 5 and 6 match, then the compare needs index 7, past the last byte.
    EXPECT_EQ(partial.scanner.FindBoundary(5).error, ScanError::SubscriptOutOfRange);
}

TEST(FieldValue, OrdinaryFields) {
    // After an empty value the next delimiter is 7 bytes past the name's quote. The value would
    // begin at 5 and end at 7 - 3 = 4, so nothing is found. Of two parts with one name the first
    // wins.
    Scanned s(Field("a", "x") + Field("empty", "") + Field("dup", "first") + Field("dup", "second") +
              Field("crlf", "line1\r\nline2") + End());
    struct Case {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"a", true, "x"},       {"A", false, ""},       {"empty", false, ""},
        {"dup", true, "first"}, {"crlf", true, "line1\r\nline2"}, {"missing", false, ""},
    };
    for (const Case& c : cases) {
        ScanText v = s.scanner.FieldValue(Is(c.name));
        EXPECT_EQ(v.error, ScanError::None) << c.name;
        EXPECT_EQ(v.found, c.found) << c.name;
        EXPECT_EQ(v.bytes, c.value) << c.name;
    }
}

TEST(FieldValue, TheFinalDelimiterEndsTheSearch) {
    // A part after the final delimiter is never looked at.
    Scanned s(Field("a", "x") + End() + Field("late", "y") + End());
    EXPECT_FALSE(s.scanner.FieldValue(Is("late")).found);
    EXPECT_EQ(s.scanner.FieldValue(Is("late")).error, ScanError::None);
}

// The cut looks backwards from the byte before the last one. In "x/.." it stops at the slash and
// leaves "..", which still counts as found here; SaveFile tests the name itself before it writes.
TEST(ClientFileName, CutsTheClientFolderAndKeepsTheRest) {
    struct Case {
        std::string clientName;
        bool found;
        std::string name;
    } cases[] = {
        {"a.torrent", true, "a.torrent"},
        {"C:\\dir\\a.torrent", true, "a.torrent"},
        {"/home/u/a.torrent", true, "a.torrent"},
        {"../a.torrent", true, "a.torrent"},
        {"..\\..\\a.torrent", true, "a.torrent"},
        {"..", true, ".."},
        {"x/..", true, ".."},
        {"dir/", true, "dir/"},  // the final byte is not searched
        {"", false, ""},
    };
    for (const Case& c : cases) {
        Scanned s(File("f", c.clientName, "data") + End());
        ScanFileName n = s.scanner.ClientFileName(Is("f"));
        EXPECT_EQ(n.error, ScanError::None) << c.clientName;
        EXPECT_EQ(n.found, c.found) << c.clientName;
        EXPECT_EQ(n.name, c.name) << c.clientName;
    }
}

TEST(FileData, BytesAreExactlyTheFile) {
    // The explicit length 9 keeps the NUL and what follows it. The rest are near misses: blank
    // lines, and the boundary with one or two dashes fewer than the delimiter has.
    const std::string tricky = std::string("\r\n\0\r\n\r\n--", 9) + "\r\n-" + kBoundary + "\r\n" + kBoundary + "\xFF";
    struct Case {
        std::string data;
    } cases[] = {{"d8:announce3:urle"}, {std::string(3, '\0')}, {""}, {"\r\n"}, {tricky}};
    for (const Case& c : cases) {
        Scanned s(Field("before", "1") + File("f", "a.torrent", c.data) + Field("after", "2") + End());
        ScanFileName n = s.scanner.ClientFileName(Is("f"));
        ASSERT_TRUE(n.found);
        ScanText d = s.scanner.FileData(n.closingQuote);
        EXPECT_EQ(d.error, ScanError::None);
        // An empty file gives zero bytes and no error, unlike an empty field, which is not found:
        // the size is (d + 2 - 3) - d + 1 = 0.
        EXPECT_EQ(d.bytes, c.data);
        EXPECT_EQ(s.scanner.FieldValue(Is("after")).bytes, "2");
    }
}

TEST(FileData, TheDelimiterInsideDataCutsTheFile) {
    // The scan does not look for line starts: a delimiter inside the data ends the file there.
    Scanned s(File("f", "a.bin", "abc--" + kBoundary + "def") + End());
    ScanFileName n = s.scanner.ClientFileName(Is("f"));
    // The delimiter matches at offset 3 of the data and the two bytes before it are dropped as its
    // CR LF, so "bc" goes and "a" stays.
    EXPECT_EQ(s.scanner.FileData(n.closingQuote).bytes, "a");
}

TEST(FileTypeBytes, DeclaredTypeLine) {
    Scanned s(File("f", "a.gif", "GIF89a", "image/gif") + File("none", "", "") + End());
    ScanText t = s.scanner.FileTypeBytes(Is("f"));
    EXPECT_EQ(t.error, ScanError::None);
    // The slice starts two bytes after the file name's quote, at the LF, and ends with the first
    // CR of the blank line.
    EXPECT_EQ(t.bytes, "\nContent-Type: image/gif\r\n\r");
    EXPECT_FALSE(s.scanner.FileTypeBytes(Is("none")).found);
    EXPECT_FALSE(s.scanner.FileTypeBytes(Is("other")).found);
}

// Error 9 is reached in different ways. Cut after "DA", the delimiter search finds nothing; cut
// right after the headers, the data would start past the last byte; with the delimiter directly
// after the blank line, the size comes to -2.
TEST(BadBodies, EachEndsInItsResultOrError9) {
    const std::string good = File("f", "a.torrent", "DATA") + End();
    struct Case {
        const char* what;
        std::string body;
        ScanError nameError;
        ScanError dataError;
    } cases[] = {
        {"truncated in the data", good.substr(0, good.find("DATA") + 2), ScanError::None, ScanError::SubscriptOutOfRange},
        {"truncated after the headers", good.substr(0, good.find("DATA")), ScanError::None, ScanError::SubscriptOutOfRange},
        {"truncated in the headers", good.substr(0, good.find("Content-Type") + 4), ScanError::None,
         ScanError::SubscriptOutOfRange},
        {"truncated in the file name", good.substr(0, good.find("a.torrent") + 3), ScanError::SubscriptOutOfRange,
         ScanError::None},
        {"truncated in the field name", good.substr(0, good.find("name=\"f") + 7), ScanError::SubscriptOutOfRange,
         ScanError::None},
        {"truncated right after the delimiter", "--" + kBoundary + "\r", ScanError::SubscriptOutOfRange,
         ScanError::None},
        {"name without closing quote", "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n",
         ScanError::SubscriptOutOfRange, ScanError::None},
        {"data shorter than its CR LF", "--" + kBoundary +
             "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\nContent-Type: x\r\n\r\n--" + kBoundary +
             "--\r\n",
         ScanError::None, ScanError::SubscriptOutOfRange},
    };
    for (const Case& c : cases) {
        BoundaryScan located = LocateBoundaryLast(c.body);
        ASSERT_EQ(located.error, ScanError::None) << c.what;
        BodyScanner scanner(c.body, located.boundaryLast);
        ScanFileName n = scanner.ClientFileName(Is("f"));
        EXPECT_EQ(n.error, c.nameError) << c.what;
        // FileData needs the closing quote that a failed name lacks, so dataError is not read for
        // these rows.
        if (n.error != ScanError::None) continue;
        ASSERT_TRUE(n.found) << c.what;
        EXPECT_EQ(scanner.FileData(n.closingQuote).error, c.dataError) << c.what;
    }
}

TEST(BadBodies, ALongRunOfNearMatchesStaysLinear) {
    // A delimiter of 'a's ending in 'b' over a body of 'a's: a naive scan would take 10^10 steps.
    std::string body = std::string(32766, 'a') + "b\r\n" + std::string(300000, 'a');
    BoundaryScan located = LocateBoundaryLast(body);
    ASSERT_EQ(located.error, ScanError::None);
    BodyScanner scanner(body, located.boundaryLast);
    // Starting at 1 skips the true match at 0. No other 'b' follows, so a left-to-right compare in
    // the long tail would fail just at the delimiter's last byte.
    EXPECT_EQ(scanner.FindBoundary(1).pos, -1);
}

}  // namespace
}  // namespace quillpost
