/*
 * Tests summarizeTorrent on stored torrent files, whose values are known, and on input made in
 * memory, mostly with the small encoders integer, text, list and dict. Many of the made torrents
 * start from goodInfo, which is valid as it stands, and the broken ones usually differ from it in
 * one respect. A refusal then comes from the change under test, which holds only while the base
 * itself is accepted.
 */
#include "torrentreader/torrent_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace torrentreader {
namespace {

// Binary mode keeps the bytes unchanged, which the info hash depends on. A file that cannot be
// opened gives an empty string, and the calling test then stops at its ASSERT_TRUE.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TORRENTREADER_TESTDATA) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small writer for the broken torrents below, so no test counts string lengths by hand.
std::string integer(int64_t n) { return "i" + std::to_string(n) + "e"; }
// The prefix counts bytes, not characters: "caf\xC3\xA9" is four characters but gets a 5.
std::string text(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
// Items arrive already encoded, so lists and dictionaries nest by passing one result to the next
// call.
std::string list(const std::vector<std::string>& items) {
    std::string out = "l";
    for (const std::string& item : items) out += item;
    return out + "e";
}
using Dict = std::map<std::string, std::string>;  // key -> encoded value; std::map keeps keys sorted
std::string dict(const Dict& entries) {
    std::string out = "d";
    // Keys are encoded here, values are not, so a plain string passed as a value would give
    // malformed output.
    for (const auto& [key, value] : entries) out += text(key) + value;
    return out + "e";
}

// Expected values are those transmission-show prints for the same files.
TEST(TorrentFile, SummarizesASingleFileTorrentMadeByMktorrent) {
    TorrentSummary t;
    std::string problem;
    ASSERT_TRUE(summarizeTorrent(fixture("single.torrent"), t, problem)) << problem;
    EXPECT_EQ(t.name, "notes.txt");
    EXPECT_EQ(t.announce, "http://tracker.example:6969/announce");
    EXPECT_EQ(t.comment, "Made for the reader tests");
    EXPECT_EQ(t.createdBy, "mktorrent 1.1");
    EXPECT_EQ(Sha1::hex(t.infoHash), "f8bc6f97a845a38e6733e7338e56c57221790797");
    EXPECT_EQ(t.totalSize, 42000);
    EXPECT_EQ(t.fileCount, 1);
    EXPECT_EQ(t.pieceLength, 32768);
    // 42000 bytes are one full piece of 32768 and 9232 bytes more.
    EXPECT_EQ(t.pieceCount, 2);
}

TEST(TorrentFile, SummarizesAMultiFileTorrentMadeByTransmission) {
    TorrentSummary t;
    std::string problem;
    ASSERT_TRUE(summarizeTorrent(fixture("multi.torrent"), t, problem)) << problem;
    EXPECT_EQ(t.name, "album");
    EXPECT_EQ(t.announce, "http://127.0.0.1:6969/announce");
    EXPECT_EQ(t.comment, "Multi-file fixture");
    EXPECT_EQ(Sha1::hex(t.infoHash), "b13e8c8cc4d2f0ebab69ba8a5f63bddf160126cd");
    EXPECT_EQ(t.totalSize, 70000 + 10 + 16);
    EXPECT_EQ(t.fileCount, 3);
    EXPECT_EQ(t.pieceLength, 16384);
    // 70026 bytes fill four pieces of 16384 and leave 4490 for a fifth.
    EXPECT_EQ(t.pieceCount, 5);
}

TEST(TorrentFile, KeepsTheNameBytesAndLeavesMissingFieldsEmpty) {
    TorrentSummary t;
    std::string problem;
    ASSERT_TRUE(summarizeTorrent(fixture("unicode.torrent"), t, problem)) << problem;
    // The literal is split after \x9C because the escape would otherwise take the following b as
    // another hex digit.
    EXPECT_EQ(t.name, "\xC3\x9C" "berblick \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC.txt");
    EXPECT_EQ(t.announce, "");
    EXPECT_EQ(t.comment, "");
    EXPECT_EQ(Sha1::hex(t.infoHash), "82d8694ddcbd119e0aabc981522d8d60258831e4");
}

// A valid single-file base: 40000 bytes in pieces of 16384 need 3 hashes, hence 60 bytes. Their
// content is arbitrary, since only their number is checked.
Dict goodInfo() {
    return Dict{{"length", integer(40000)},
                {"name", text("a.bin")},
                {"piece length", integer(16384)},
                {"pieces", text(std::string(60, 'h'))}};
}

TEST(TorrentFile, HashesTheInfoDictionaryExactlyAsWritten) {
    const std::string info = dict(goodInfo());
    TorrentSummary t;
    std::string problem;
    ASSERT_TRUE(summarizeTorrent(dict({{"info", info}}), t, problem)) << problem;
    EXPECT_EQ(t.infoHash, Sha1::of(info));
}

TEST(TorrentFile, TakesTheTrackerFromTheTiersWhenThereIsNoAnnounce) {
    TorrentSummary t;
    std::string problem;
    // The first tier holds only an empty URL, so the search has to move on to the second.
    const std::string tiers = list({list({text("")}), list({text("udp://a:1"), text("udp://b:2")})});
    ASSERT_TRUE(summarizeTorrent(dict({{"announce-list", tiers}, {"info", dict(goodInfo())}}), t, problem));
    EXPECT_EQ(t.announce, "udp://a:1");
    Dict utf8 = goodInfo();
    utf8["name.utf-8"] = text("caf\xC3\xA9");
    ASSERT_TRUE(summarizeTorrent(dict({{"info", dict(utf8)}}), t, problem));
    EXPECT_EQ(t.name, "caf\xC3\xA9");
}

TEST(TorrentFile, RefusesBrokenTorrents) {
    // The sizes add up to 40000 as in goodInfo, so its three hashes still fit.
    const std::string goodFiles =
        list({dict({{"length", integer(30000)}, {"path", list({text("d"), text("x")})}}),
              dict({{"length", integer(10000)}, {"path", list({text("y")})}})});
    // Edits a fresh copy of goodInfo, removing keys before it sets the changed ones.
    auto withInfo = [](Dict changes, std::vector<std::string> removed = {}) {
        Dict info = goodInfo();
        for (const std::string& key : removed) info.erase(key);
        for (const auto& [key, value] : changes) info[key] = value;
        return dict({{"announce", text("http://t/announce")}, {"info", dict(info)}});
    };
    // length has to go, or the torrent would be refused for having both forms before the file list
    // is read.
    auto withFiles = [&](const std::string& files) { return withInfo({{"files", files}}, {"length"}); };
    const std::string good = withInfo({});
    const std::string goodMulti = withFiles(goodFiles);
    // Put together by hand because dict would sort the keys.
    const std::string unsorted = "d" + text("info") + dict(goodInfo()) + text("announce") + text("x") + "e";

    struct Case {
        const char* what;
        std::string bytes;
    };
    // Hash strings of 40 and 80 bytes make 2 and 4 pieces where 3 are needed. The overflow case
    // fails at its second file, before pieces are compared.
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"not bencoded", "<html>not a torrent</html>"},
        {"cut short", good.substr(0, good.size() - 1)},
        {"bytes after the end", good + "\n"},
        {"keys out of order", unsorted},
        {"a list at the top", list({dict(goodInfo())})},
        {"no info", dict({{"announce", text("http://t/announce")}})},
        {"info is text", dict({{"info", text("x")}})},
        {"announce is a number", dict({{"announce", integer(1)}, {"info", dict(goodInfo())}})},
        {"no name", withInfo({}, {"name"})},
        {"name is a number", withInfo({{"name", integer(5)}})},
        {"no piece length", withInfo({}, {"piece length"})},
        {"piece length zero", withInfo({{"piece length", integer(0)}})},
        {"piece length negative", withInfo({{"piece length", integer(-16384)}})},
        {"no pieces", withInfo({}, {"pieces"})},
        {"pieces not a multiple of 20", withInfo({{"pieces", text(std::string(59, 'h'))}})},
        {"too few pieces", withInfo({{"pieces", text(std::string(40, 'h'))}})},
        {"too many pieces", withInfo({{"pieces", text(std::string(80, 'h'))}})},
        {"negative length", withInfo({{"length", integer(-1)}})},
        {"length is text", withInfo({{"length", text("40000")}})},
        {"both length and files", withInfo({{"files", goodFiles}})},
        {"neither length nor files", withInfo({}, {"length"})},
        {"files not a list", withFiles(dict({}))},
        {"files empty", withFiles(list({}))},
        {"file is not a dictionary", withFiles(list({text("x")}))},
        {"file without length", withFiles(list({dict({{"path", list({text("y")})}})}))},
        {"file with negative length", withFiles(list({dict({{"length", integer(-5)}, {"path", list({text("y")})}})}))},
        {"file without path", withFiles(list({dict({{"length", integer(40000)}})}))},
        {"file with empty path", withFiles(list({dict({{"length", integer(40000)}, {"path", list({})}})}))},
        {"file with empty path part",
         withFiles(list({dict({{"length", integer(40000)}, {"path", list({text("d"), text("")})}})}))},
        {"total size overflows",
         withFiles(list({dict({{"length", integer(INT64_MAX)}, {"path", list({text("a")})}}),
                         dict({{"length", integer(1)}, {"path", list({text("b")})}})}))},
    };
    TorrentSummary t;
    std::string problem;
    // Both bases must pass, or the refusals below would prove nothing. Reusing t also shows that
    // counts restart: 2 files, not 3.
    ASSERT_TRUE(summarizeTorrent(good, t, problem)) << problem;
    ASSERT_TRUE(summarizeTorrent(goodMulti, t, problem)) << problem;
    EXPECT_EQ(t.fileCount, 2);
    for (const Case& c : cases) {
        // Cleared so that a message from the preceding case cannot pass for this one's.
        problem.clear();
        EXPECT_FALSE(summarizeTorrent(c.bytes, t, problem)) << c.what;
        EXPECT_FALSE(problem.empty()) << c.what;
    }
}

TEST(TorrentFile, ExplainsTheProblemInWords) {
    TorrentSummary t;
    std::string problem;
    // Decodes as a complete dictionary whose info is the number 1, so it is the type check that
    // refuses it.
    EXPECT_FALSE(summarizeTorrent("d4:infoi1ee", t, problem));
    EXPECT_EQ(problem, "there is no info dictionary");
    // The input stops after the key, so the missing value is reported at offset 7, the input's
    // length.
    EXPECT_FALSE(summarizeTorrent("d4:info", t, problem));
    EXPECT_EQ(problem, "the data is cut short: input ends where a value should start at byte 7");
}

}  // namespace
}  // namespace torrentreader
