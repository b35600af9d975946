/*
 * Tests request parsing by turning each result into one line of text and comparing it with the
 * expected line. Tables cover the request line, percent-decoding and leading numbers, and announce
 * lines of two real clients check the whole path. The collector tests feed the same requests in
 * pieces through collectInPieces, which joins collectProgress, requestText and parseRequest as a
 * connection would, and require the same result however the bytes were split. The last tests cover
 * the raw query and names that repeat.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string describeBytes(const std::string& bytes) {
    std::string text;
    // Read as unsigned char so that a byte such as 0xb3 prints as \xb3; a negative char would be
    // widened and print as ffffffb3.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

// A readable, comparable form of a parse result: "path|null" or "path|{name=S'bytes' name=L12 ...}"
// with non-printable bytes as \xNN.
std::string describe(const ParsedRequest& parsed) {
    std::string text = parsed.requestPath + "|";
    if (!parsed.parameters) return text + "null";
    text += "{";
    bool first = true;
    // The expected strings list names alphabetically, not in the order sent: "port=6881&left=0" is
    // described as "left=L0 port=L6881".
    for (const auto& entry : parsed.parameters->entries()) {
        if (!first) text += " ";
        first = false;
        text += entry.key->value() + "=";
        const Atom* value = entry.value.get();
        if (value->isInt()) {
            text += "I" + std::to_string(static_cast<const AtomInt*>(value)->value());
        } else if (value->isLong()) {
            text += "L" + std::to_string(static_cast<const AtomLong*>(value)->value());
        } else if (value->isString()) {
            text += "S'" + describeBytes(static_cast<const AtomString*>(value)->value()) + "'";
        } else {
            text += "?";
        }
    }
    return text + "}";
}

// The name only labels a failure. In expected, "|null" means the path was empty too, while
// "/a|null" means the path was read before the query was rejected.
struct ParseCase {
    const char* name;
    std::string request;
    std::string expected;
};

const std::vector<ParseCase>& parseCases() {
    // Built once, on the first call. A rejected request and one without parameters must stay
    // apart: "GET /announce HTTP/1.1" gives "{}", but "GET /x? HTTP/1.1" gives null, because a "?"
    // must be followed by at least one "=". In the saturation case, 3000000000 exceeds 32 bits and
    // becomes 2147483647, and the 64-bit values stop at their own limits.
    static const std::vector<ParseCase> cases = {
        {"AnnounceWithEscapesAndNumbers", "GET /announce?info_hash=%41%62c&port=6881&left=0 HTTP/1.0\n",
         "/announce|{info_hash=S'Abc' left=L0 port=L6881}"},
        {"RootWithoutQuery", "GET / HTTP/1.1", "/|{}"},
        {"IndexPage", "GET /index.html HTTP/1.0", "/index.html|{}"},
        {"AnnounceWithoutQuery", "GET /announce HTTP/1.1\r\n", "/announce|{}"},
        {"PostIsRejected", "POST /announce HTTP/1.1\n", "|null"},
        {"LowerCaseGetIsRejected", "get /\n", "|null"},
        {"GetWithoutBlankIsRejected", "GET/ HTTP/1.1\n", "|null"},
        {"TargetWithoutBlankOrQueryIsRejected", "GET /\n", "|null"},
        {"QueryWithoutProtocolVersionIsRejected", "GET /announce?info_hash=x\n", "/announce|null"},
        {"QueryWithoutProtocolOrLineFeedIsRejected", "GET /announce?x=1&left=2", "/announce|null"},
        {"QueryWithoutAnyPairIsRejected", "GET /x? HTTP/1.1\n", "/x|null"},
        {"TrailingSegmentWithoutEqualsIsRejected", "GET /a?left=5&flag HTTP/1.1\n", "/a|null"},
        {"HeaderLinesNeverChangeParameters", "GET /announce?port=1 HTTP/1.1\nX: port=2&left=3 \n",
         "/announce|{port=L1}"},
        {"SegmentWithoutEqualsIsSkippedAndLastValueWins", "GET /announce?a&peer_id=p1&peer_id=p2 HTTP/1.1\n",
         "/announce|{peer_id=S'p2'}"},
        {"NumbersAreNotDecoded", "GET /a?num_want=abc&sort=%35 HTTP/1.1\n", "/a|{num_want=I0 sort=I0}"},
        {"PlusStaysPlus", "GET /a?event=a+b HTTP/1.1\n", "/a|{event=S'a+b'}"},
        {"UnknownAndMiscasedNamesAreDropped", "GET /a?foo=1&INFO_HASH=2&info%5Fhash=3&search=s HTTP/1.1\n",
         "/a|{search=S's'}"},
        {"EveryRecognisedNameWithItsKind",
         "GET /a?info_hash=h&peer_id=i&event=e&search=s&path=p&num_want=1&sort=2&page=3&port=4&uploaded=5"
         "&downloaded=6&left=7 HTTP/1.0\n",
         "/a|{downloaded=L6 event=S'e' info_hash=S'h' left=L7 num_want=I1 page=I3 path=S'p' peer_id=S'i' "
         "port=L4 search=S's' sort=I2 uploaded=L5}"},
        {"EmptyValues", "GET /a?event=&port= HTTP/1.1\n", "/a|{event=S'' port=L0}"},
        {"CarriageReturnBeforeLineFeed", "GET /a?left=5 HTTP/1.1\r\nHost: x\r\n\r\n", "/a|{left=L5}"},
        {"PathIsKeptAsSentNotDecoded", "GET /an%6Eounce?left=1 HTTP/1.1\n", "/an%6Eounce|{left=L1}"},
        {"GetIsFoundAnywhereInTheText", "xxGET /?left=1 HTTP/1.0\n", "/|{left=L1}"},
        {"AmpersandAfterTheBlankStillEndsTheValue", "GET /a?left=5 HTTP/1.1&left=6\n", "/a|null"},
        {"PercentAtTheEndOfValues", "GET /a?info_hash=ab%&peer_id=%4&event=% HTTP/1.1\n",
         "/a|{event=S'\\x00' info_hash=S'ab\\x00' peer_id=S'\\x04'}"},
        {"LeadingNumbers", "GET /a?port=+12&left=-3&uploaded=12abc&downloaded=%09 HTTP/1.1\n",
         "/a|{downloaded=L0 left=L-3 port=L12 uploaded=L12}"},
        {"WhiteSpaceBeforeANumber", "GET /a?port=\t\v7 HTTP/1.1\n", "/a|{port=L7}"},
        {"NumbersSaturateAtTheirLimits",
         "GET /a?num_want=3000000000&page=-3000000000&uploaded=99999999999999999999"
         "&left=-99999999999999999999 HTTP/1.1\n",
         "/a|{left=L-9223372036854775808 num_want=I2147483647 page=I-2147483648 "
         "uploaded=L9223372036854775807}"},
        {"EmptyText", "", "|null"},
    };
    return cases;
}

TEST(ParseRequest, CasesFromTheTable) {
    for (const ParseCase& c : parseCases()) {
        EXPECT_EQ(describe(parseRequest(c.request)), c.expected) << c.name;
    }
}

// Announce lines as aria2 1.36 and Transmission 3.00 sent them for the same torrent.
const std::string kAria2Announce =
    "GET /announce?info_hash=%B3%A3P%95%8A%DF%40%5B%CE%E8iy%AB%CF%AC%40YR%DE%D7&peer_id=A2-1-36-0-%EB%15.%14"
    "%85%A6ym%D8%DD&uploaded=0&downloaded=0&left=3000000&compact=1&key=.%14%85%A6ym%D8%DD&numwant=50"
    "&no_peer_id=1&port=52000&event=started&supportcrypto=1 HTTP/1.1\r\nUser-Agent: aria2/1.36.0\r\n"
    "Accept: */*\r\nHost: 127.0.0.1:47001\r\nWant-Digest: SHA-512;q=1, SHA-256;q=1, SHA;q=0.1\r\n\r\n";
// Writes its escapes in lower case where the aria2 line uses upper case, so the pair also checks
// that both forms decode to the same hash.
const std::string kTransmissionAnnounce =
    "GET /announce?info_hash=%b3%a3P%95%8a%df%40%5b%ce%e8iy%ab%cf%ac%40YR%de%d7&peer_id=-TR3000-ozebi21dbj1v"
    "&port=51999&uploaded=0&downloaded=0&left=3000000&numwant=80&key=41426c36&compact=1&supportcrypto=1"
    "&event=started HTTP/1.1\r\nHost: 127.0.0.1:47001\r\nUser-Agent: Transmission/3.00\r\nAccept: */*\r\n"
    "Accept-Encoding: deflate, gzip, br, zstd\r\n\r\n";

TEST(ParseRequest, AnnounceLinesOfRealClients) {
    // The 20 bytes both lines must decode to. Unescaped letters stand for themselves, and "%40%5B"
    // becomes "@[". Each \x escape here is followed by a character that is no hexadecimal digit,
    // or the literal would take it into the escape.
    const std::string infoHash = "\xb3\xa3P\x95\x8a\xdf@[\xce\xe8iy\xab\xcf\xac@YR\xde\xd7";
    // key and supportcrypto are sent but missing from the expected text, because the parameter
    // table does not know them.
    EXPECT_EQ(describe(parseRequest(kAria2Announce)),
              "/announce|{compact=I1 downloaded=L0 event=S'started' info_hash=S'" + describeBytes(infoHash) +
                  "' left=L3000000 no_peer_id=I1 numwant=I50 peer_id=S'A2-1-36-0-\\xeb\\x15.\\x14\\x85\\xa6ym"
                  "\\xd8\\xdd' port=L52000 uploaded=L0}");
    // compact, no_peer_id and numwant are read; the tracker uses them only with compact_peers on.
    EXPECT_EQ(describe(parseRequest(kTransmissionAnnounce)),
              "/announce|{compact=I1 downloaded=L0 event=S'started' info_hash=S'" + describeBytes(infoHash) +
                  "' left=L3000000 numwant=I80 peer_id=S'-TR3000-ozebi21dbj1v' port=L51999 uploaded=L0}");
}

// Builds a hash from computed bytes and sends each one escaped, even those that are printable.
TEST(ParseRequest, BinaryInfoHashOfRealClients) {
    std::string request = "GET /announce?info_hash=";
    std::string hash;
    for (int i = 0; i < 20; ++i) {
        char escape[4];
        // The multiplier is odd, so the 20 bytes all differ. They start at 0xFA, 0x1F; i = 14
        // gives 0x00 and i = 15 gives 0x25, the percent sign. So a decoded zero must not end the
        // value, and a decoded "%" must not start another escape.
        std::snprintf(escape, sizeof escape, "%%%02X", (i * 37 + 250) & 0xff);
        request += escape;
        hash.push_back(static_cast<char>((i * 37 + 250) & 0xff));
    }
    request += "&peer_id=-TR3000-abcdefghijkl&port=51413 HTTP/1.1\r\n";
    const ParsedRequest parsed = parseRequest(request);
    // ASSERT stops the test here, since the next lines dereference what it checks.
    ASSERT_TRUE(parsed.parameters);
    const Atom* infoHash = parsed.parameters->getItem("info_hash");
    ASSERT_TRUE(infoHash != nullptr && infoHash->isString());
    // Compared as std::string, so the bytes behind the zero at index 14 count too.
    EXPECT_EQ(static_cast<const AtomString*>(infoHash)->value(), hash);
}

TEST(ParseRequest, NoSearchLooksPastTheRequestLine) {
    // The "?" and the blank of the second line must not be taken for the first line's.
    EXPECT_EQ(describe(parseRequest("GET /a\nHost: b?left=1 HTTP/1.1\n")), "|null");
    // The first line has its "?" and "=" but no blank before the line feed. The blank after "X:"
    // must not stand in for it, so the query is rejected with the path already set.
    EXPECT_EQ(describe(parseRequest("GET /a?left=1\nX: y HTTP/1.1\n")), "/a|null");
}

TEST(RequestText, ZeroByteEndsTheRequest) {
    // The explicit length of 24 keeps the bytes behind the zero, which a plain literal would drop.
    const std::string received("GET /a\0?left=1 HTTP/1.1\n", 24);
    EXPECT_EQ(requestText(received), "GET /a");
    // What remains is "GET /a", with neither a "?" nor a blank after the target, so even the path
    // stays empty.
    EXPECT_EQ(describe(parseRequest(requestText(received))), "|null");
    EXPECT_EQ(requestText("GET / HTTP/1.1\n"), "GET / HTTP/1.1\n");
}

TEST(UrlDecode, Table) {
    // Outputs with a zero byte are built with a length or a count, or the comparison would stop at
    // the zero. In "%%41" the first "%" consumes "%4", finds no digit and gives zero, which leaves
    // "1". That output is written as two literals because "\01" would be a single octal character.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"%41%62c", "Abc"},
        {"%4a%4A", "JJ"},
        {"%ff%00x", std::string("\xff\0x", 3)},
        {"%4g", "\x04"},
        {"%g4", std::string(1, '\0')},
        {"%", std::string(1, '\0')},
        {"%4", "\x04"},
        {"a%", std::string("a\0", 2)},
        {"%%41", std::string("\0" "1", 2)},
        {"a+b c", "a+b c"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(urlDecode(c.in), c.out) << c.in;
}

TEST(LeadingNumber, Table) {
    // Each input is read at both widths: 2147483648 fits 64 bits but stops at 2147483647 in 32.
    // "0x10" gives 0 because reading ends at the "x", and the long row of zeros shows that the
    // count of digits alone does not cause saturation.
    const struct {
        std::string in;
        std::int64_t asLong;
        std::int32_t asInt;
    } cases[] = {
        {"6881", 6881, 6881},
        {"  -42x", -42, -42},
        {"+7", 7, 7},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"0x10", 0, 0},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", 2147483648LL, std::numeric_limits<std::int32_t>::max()},
        {"-2147483649", -2147483649LL, std::numeric_limits<std::int32_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int32_t>::max()},
        {"9223372036854775808", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int32_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
        {"-99999999999999999999999", std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int32_t>::min()},
        {"000000000000000000000000012", 12, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leadingInt64(c.in), c.asLong) << c.in;
        EXPECT_EQ(leadingInt32(c.in), c.asInt) << c.in;
    }
}

TEST(FindQueryParameter, KnowsExactlyTheFifteenNames) {
    for (const QueryParameter& parameter : kQueryParameters) {
        // Comparing addresses shows that the entry returned is the table's own. It also fails if
        // two entries share a name, because the search returns the first of them.
        EXPECT_EQ(findQueryParameter(parameter.name), &parameter);
    }
    EXPECT_EQ(findQueryParameter("key"), nullptr);
    EXPECT_EQ(findQueryParameter("supportcrypto"), nullptr);
    // Names are compared by exact case, so "Port" is unknown although "port" is in the table.
    EXPECT_EQ(findQueryParameter("Port"), nullptr);
    EXPECT_EQ(findQueryParameter(""), nullptr);
}

// The collector as a connection uses it: bytes arrive in pieces; the request is answered from the
// bytes held at the first moment collectProgress says Complete.
std::string collectInPieces(const std::string& wire, const std::vector<std::size_t>& cuts) {
    std::string held;
    std::size_t start = 0;
    std::vector<std::size_t> ends = cuts;
    // The end of the wire is added as the last cut, so the bytes behind the final given cut are
    // fed as well. Cuts must rise and stay within the wire.
    ends.push_back(wire.size());
    for (std::size_t end : ends) {
        // Takes no more than the room left in held, so it never grows past kRequestCapacity. With
        // 4000 bytes held and a piece of 200, only 96 are appended.
        held.append(wire, start, std::min(end, start + (kRequestCapacity - held.size())) - start);
        start = end;
        // Later pieces are not looked at once the request is complete, so the result rests on the
        // bytes held at that moment.
        if (collectProgress(held) == Collect::Complete) return describe(parseRequest(requestText(held)));
    }
    return "incomplete";
}

// Each fixture contains a line feed, which the one-byte test relies on. The POST is there so that
// a rejected request is also checked for giving the same result at every split.
const std::vector<std::string>& collectorFixtures() {
    static const std::vector<std::string> fixtures = {
        kAria2Announce,
        kTransmissionAnnounce,
        "GET /announce?info_hash=%41%62c&port=6881&left=0 HTTP/1.0\n",
        "GET /announce?info_hash=%12%34%56%78%9a%bc%de%f0%12%34%56%78%9a%bc%de%f0%12%34%56%78"
        "&peer_id=-TR3000-abcdefghijkl&port=51413&uploaded=0&downloaded=0&left=1048576&numwant=80"
        "&key=1a2b3c4d&compact=1&supportcrypto=1&event=started HTTP/1.1\r\nHost: 127.0.0.1:6969\r\n"
        "User-Agent: Transmission/3.00\r\nAccept: */*\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /announce HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "GET /announce?peer_id=p1&peer_id=p2 HTTP/1.1\nX: peer_id=p3&left=1 \n",
    };
    return fixtures;
}

TEST(Collector, EverySplitInTwoGivesTheSameRequest) {
    for (const std::string& wire : collectorFixtures()) {
        const std::string whole = collectInPieces(wire, {});
        // Without this check, a wire that never completes would match itself at every cut and the
        // test would pass.
        ASSERT_NE(whole, "incomplete") << wire;
        // Both ends are included: cut 0 feeds an empty first piece, and a cut at the full size
        // leaves the last piece empty.
        for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
            EXPECT_EQ(collectInPieces(wire, {cut}), whole) << wire << " cut at " << cut;
        }
    }
}

TEST(Collector, OneByteAtATimeCompletesAtTheFirstLineFeed) {
    for (const std::string& wire : collectorFixtures()) {
        std::string held;
        for (char c : wire) {
            held.push_back(c);
            if (collectProgress(held) == Collect::Complete) break;
        }
        // The bytes held must end with the first line feed, so completion came neither before nor
        // after it.
        EXPECT_EQ(held, wire.substr(0, wire.find('\n') + 1));
        // Here only the request line is held, while the other side parses the whole wire in one
        // piece. Equal results show that the header lines have no effect.
        EXPECT_EQ(describe(parseRequest(requestText(held))), collectInPieces(wire, {}));
    }
}

TEST(Collector, FullBufferWithoutLineFeedIsARequestOfThoseBytes) {
    std::string wire = "GET /a?left=1 ";
    // Pads the 14 characters of the request to exactly 4096 bytes without adding a line feed, so
    // that only the size can complete it.
    wire.resize(kRequestCapacity, 'x');
    EXPECT_EQ(collectProgress(std::string_view(wire).substr(0, kRequestCapacity - 1)), Collect::NeedMore);
    EXPECT_EQ(collectProgress(wire), Collect::Complete);
    // The blank after "left=1" ends the last value, so the padding behind it never reaches a
    // parameter.
    EXPECT_EQ(describe(parseRequest(requestText(wire))), "/a|{left=L1}");
    // The same bytes arriving in 1000-byte pieces complete only with the last piece.
    EXPECT_EQ(collectInPieces(wire, {1000, 2000, 3000}), "/a|{left=L1}");
}

TEST(Collector, LineFeedBehindAZeroByteCompletesTheRequest) {
    const std::string wire("GET /\0 HTTP/1.0\n", 16);
    // The first ten bytes include the zero but no line feed, so a zero byte alone does not
    // complete a request.
    EXPECT_EQ(collectProgress(wire.substr(0, 10)), Collect::NeedMore);
    EXPECT_EQ(collectProgress(wire), Collect::Complete);
    // requestText leaves "GET /", which has no blank after the target and is rejected.
    EXPECT_EQ(describe(parseRequest(requestText(wire))), "|null");
}

}  // namespace

namespace {

TEST(RequestQuery, TakesTheRawQueryOfTheRequestLine) {
    // The value stays escaped, as decoding is left to queryValues, and the "?" in the header line
    // is not taken for the query's start.
    EXPECT_EQ(requestQuery("GET /scrape?info_hash=%41&info_hash=B HTTP/1.1\r\nX: ?y\r\n"), "info_hash=%41&info_hash=B");
    EXPECT_EQ(requestQuery("GET /scrape HTTP/1.1\r\nX: ?y z\r\n"), "");
    // The blank ends the target at "/a", so the "?" behind it starts no query.
    EXPECT_EQ(requestQuery("GET /a b?c HTTP/1.1\r\n"), "");
    EXPECT_EQ(requestQuery("POST /a?b HTTP/1.1\r\n"), "");
}

TEST(RequestQuery, ValuesOfARepeatedName) {
    // A name must match in full, so "info_hashx" is passed over, while "info_hash=" at the end
    // counts as an empty value.
    EXPECT_EQ(queryValues("info_hash=%41%42&x=1&info_hash=C&info_hashx=D&info_hash=", "info_hash"),
              (std::vector<std::string>{"AB", "C", ""}));
    EXPECT_TRUE(queryValues("", "info_hash").empty());
    // A name without "=" gives no value at all, unlike one with nothing behind its "=".
    EXPECT_TRUE(queryValues("info_hash", "info_hash").empty());
}

}  // namespace
