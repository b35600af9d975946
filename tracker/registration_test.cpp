/*
 * Runs torrent registration end to end against a database and real files. A test writes .torrent
 * files and metatable rows, starts a tracker on them, triggers passes through registerNewTorrent,
 * then reads back the metatable row, the statistics keys, the log or standard output. Expected
 * info hashes come from the sha1sum program, so the tracker's own hashing is checked against an
 * independent one. Tests that need several passes often call settle() in between, because no new
 * pass is handed over while one still waits to run.
 */
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "db/db_connection.h"
#include "tracker/tracker_test_support.h"

using namespace trackertest;

namespace {

// Used both for the row's tracker column and for the announce inside the file. A registered row
// therefore starts with this URL twice: once from tracker, once from the front of trackerAndinfo.
const std::string kAnnounce = "http://reg.example:6969/announce";

// One entry for the `files` list of a multi-file torrent. The size sum reads only its `length`;
// `path` is there to give the entry its usual shape.
std::unique_ptr<AtomDictionary> fileEntry(int64_t length, const std::string& name) {
    auto file = std::make_unique<AtomDictionary>();
    file->setItem("length", std::make_unique<AtomLong>(length));
    auto path = std::make_unique<AtomList>();
    path->addItem(std::make_unique<AtomString>(name));
    file->setItem("path", std::move(path));
    return file;
}

// Equal arguments build equal dictionaries, so a test can call this again to work out the expected
// hash after the first one has been moved into a torrent.
std::unique_ptr<AtomDictionary> singleFileInfo(int64_t length, const std::string& name = "single.bin") {
    auto info = std::make_unique<AtomDictionary>();
    info->setItem("length", std::make_unique<AtomLong>(length));
    info->setItem("name", std::make_unique<AtomString>(name));
    info->setItem("piece length", std::make_unique<AtomLong>(262144));
    info->setItem("pieces", std::make_unique<AtomString>(std::string(20, '\x5a')));
    return info;
}

// Takes ownership of `info`, so a test must encode or hash it beforehand. A null `info` leaves the
// key out altogether.
std::string torrentBytes(std::unique_ptr<Atom> info, const std::string& announce = kAnnounce) {
    AtomDictionary torrent;
    torrent.setItem("announce", std::make_unique<AtomString>(announce));
    if (info) torrent.setItem("info", std::move(info));
    return encode(torrent);
}

// SHA-1 of the bytes, by the sha1sum program.
std::string sha1Of(const std::string& bytes) {
    // The same file in the working directory is overwritten on each call.
    writeFile("hash-input.bin", bytes);
    std::string output;
    if (FILE* pipe = popen("sha1sum hash-input.bin", "r")) {
        char buffer[128] = {};
        // The output line is 40 hex digits, two separator characters, the 14 characters of the
        // file name and a newline, 57 in all, so one read into 128 bytes gets the whole of it.
        if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output = buffer;
        pclose(pipe);
    }
    // Keeps the digest and drops the file name after it. If the program could not be run, `output`
    // is empty and so is the result, which then matches no real hash.
    return output.substr(0, 40);
}

// Adds to the database fixture the settings that turn registration on, and short ways to write a
// metatable row and read back what a pass made of it.
class RegistrationTest : public DatabaseTrackerTest {
protected:
    // The caller's settings go in front of the defaults, so they take precedence. With `tracker =
    // local` a pass selects waiting rows of any tracker.
    Tracker& startRegistering(std::vector<std::string> settings = {}) {
        settings.push_back("check_tfile_interval = 60");
        settings.push_back("tracker = local");  // unless a test set its own above (the first entry wins)
        return startWithDatabase(settings);
    }

    // The default state "none" marks the row as waiting for registration; an empty state does the
    // same.
    void addRow(int id, const std::string& path, const std::string& trackerColumn = kAnnounce,
                const std::string& state = "none") {
        // filesize and filename are not given, so they keep the table's defaults. That is why a
        // row no pass has registered reads back ending in "|0|".
        db->run("insert into metatable (id, torrentlocalpath, tracker, trackerAndinfo) values (" + std::to_string(id) +
                ", " + quoted(path) + ", " + quoted(trackerColumn) + ", " + quoted(state) + ")");
    }

    // An SQL text literal: each single quote inside is doubled, so it's becomes 'it''s'.
    static std::string quoted(const std::string& text) {
        std::string literal = "'";
        for (char c : text) {
            literal.push_back(c);
            if (c == '\'') literal.push_back('\'');
        }
        return literal + "'";
    }

    // tracker|trackerAndinfo|filesize|filename of the metatable row, in SQLite's "|"-joined form.
    std::string metaRow(int id) {
        // A registered trackerAndinfo holds a "|" of its own between URL and hash, so a registered
        // row reads as five parts: URL|URL|hash|size|name. A failed one reads URL|Fail|0| with an
        // empty name.
        std::string text = db->run("select tracker, trackerAndinfo, filesize, filename from metatable where id=" +
                                   std::to_string(id));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // One key per line in sorted order, and an empty string when the table has no rows.
    std::string statsKeys() { return db->run("select trackerAndinfo from statsTable order by trackerAndinfo"); }
};

}  // namespace

TEST_F(RegistrationTest, SingleFileTorrentIsRegisteredWithHashNameSizeAndStatisticsRow) {
    // Sizes are stored in whole MiB: 5 * 1048576 + 17 shifted right by 20 bits gives 5, and the 17
    // bytes are dropped.
    std::unique_ptr<AtomDictionary> info = singleFileInfo(5 * 1048576 + 17, "movie.mkv");
    // The hash has to be taken here, since the next line moves `info` away.
    const std::string hash = sha1Of(encode(*info));
    writeFile("movie.torrent", torrentBytes(std::move(info)));
    addRow(4, "movie.torrent");
    startRegistering();
    testing::internal::CaptureStdout();
    tracker->registerNewTorrent();
    // The hash line goes to standard output and not to the log, hence the capture.
    EXPECT_NE(capturedStdout().find("info_hash:" + hash + "\r\n"), std::string::npos);
    EXPECT_EQ(metaRow(4), kAnnounce + "|" + kAnnounce + "|" + hash + "|5|movie.mkv");
    EXPECT_EQ(statsKeys(), kAnnounce + "|" + hash + "\n");
    // The inserted statistics row starts with all counters at zero and with its time filled in.
    EXPECT_EQ(db->run("select completed, connected, transferred, ltime is not null from statsTable"), "0|0|0|1\n");
    const std::string log = logText();
    EXPECT_NE(log.find("] try to open file movie.torrent id:4\r\n"), std::string::npos);
    // The text of a successful update is logged only in verbose mode, which is on here without a
    // setting of its own.
    EXPECT_NE(log.find("] update metatable set filesize=5, tracker='" + kAnnounce), std::string::npos);
    EXPECT_EQ(log.find("Execute error"), std::string::npos);
}

// Every case is one row and one file; the columns tell how the row ended.
TEST_F(RegistrationTest, TorrentContentsDecideTheRow) {
    // Both members are functions, so a case's bytes and its hash, which needs a run of sha1sum,
    // are made only when the loop reaches it.
    struct Case {
        const char* what;
        std::function<std::string()> bytes;  // the file's bytes; "missing" writes no file
        std::function<std::string()> expected;  // the whole row, or its end when it starts with "..."
    };
    const std::string gib5 = std::to_string(5LL << 30);
    // The first cases check the rounding: 5 GiB is 5120 MiB and does not fit in 32 bits, while
    // 1048575 bytes is 0 MiB. From "missing file" on, decoding gives nothing or something other
    // than a dictionary, so the row is marked Fail and its tracker column stays as inserted.
    const std::vector<Case> cases = {
        {"5 GiB single file", [] { return torrentBytes(singleFileInfo(5LL << 30)); },
         [] { return kAnnounce + "|" + kAnnounce + "|" + sha1Of(encode(*singleFileInfo(5LL << 30))) + "|5120|single.bin"; }},
        {"1 MiB less one byte", [] { return torrentBytes(singleFileInfo(1048575)); },
         [] { return kAnnounce + "|" + kAnnounce + "|" + sha1Of(encode(*singleFileInfo(1048575))) + "|0|single.bin"; }},
        {"files of 1 MiB and 0.5 MiB",
         [] {
             auto info = std::make_unique<AtomDictionary>();
             auto files = std::make_unique<AtomList>();
             files->addItem(fileEntry(1048576, "a"));
             // 1048576 + 524288 = 1572864 bytes, which is 1 MiB once the half is dropped. The
             // lengths are added before rounding.
             files->addItem(fileEntry(524288, "b"));
             info->setItem("files", std::move(files));
             info->setItem("name", std::make_unique<AtomString>("folder"));
             return torrentBytes(std::move(info));
         },
         [] { return std::string("...|1|folder"); }},
        {"files that is not a list: size 0",
         [] {
             auto info = std::make_unique<AtomDictionary>();
             // The size falls back to 0, but the name is still stored and the row still counts as
             // registered.
             info->setItem("files", std::make_unique<AtomString>("oops"));
             info->setItem("name", std::make_unique<AtomString>("bad files"));
             return torrentBytes(std::move(info));
         },
         [] { return std::string("...|0|bad files"); }},
        {"entries without length or not dictionaries count 0",
         [] {
             auto info = std::make_unique<AtomDictionary>();
             auto files = std::make_unique<AtomList>();
             files->addItem(fileEntry(3 * 1048576, "a"));
             // This entry is skipped as no dictionary, and the empty dictionary after it has no
             // length and adds 0, so only the 3 MiB of the first entry remain.
             files->addItem(std::make_unique<AtomString>("not a file"));
             files->addItem(std::make_unique<AtomDictionary>());
             info->setItem("files", std::move(files));
             info->setItem("name", std::make_unique<AtomString>("partly"));
             return torrentBytes(std::move(info));
         },
         [] { return std::string("...|3|partly"); }},
        {"neither length nor files: size 0",
         [] {
             auto info = std::make_unique<AtomDictionary>();
             info->setItem("name", std::make_unique<AtomString>("empty"));
             return torrentBytes(std::move(info));
         },
         [] { return std::string("...|0|empty"); }},
        {"length that is a string: its leading digits",
         [] {
             auto info = std::make_unique<AtomDictionary>();
             // The digits before the first letter are 12582912, which is 12 * 1048576, so 12 is
             // stored.
             info->setItem("length", std::make_unique<AtomString>("12582912bytes"));
             info->setItem("name", std::make_unique<AtomString>("text length"));
             return torrentBytes(std::move(info));
         },
         [] { return std::string("...|12|text length"); }},
        {"length that is a list: 0",
         [] {
             auto info = std::make_unique<AtomDictionary>();
             // A `length` that is present decides the size whatever its type; `files` is looked at
             // only when `length` is absent.
             info->setItem("length", std::make_unique<AtomList>());
             info->setItem("name", std::make_unique<AtomString>("list length"));
             return torrentBytes(std::move(info));
         },
         [] { return std::string("...|0|list length"); }},
        {"name that is not a string: no name, size 0",
         [] {
             auto info = singleFileInfo(8 * 1048576);
             // Replaces the name with an integer. The size is worked out only when the name is a
             // string, so the 8 MiB are stored as 0 too.
             info->setItem("name", std::make_unique<AtomLong>(5));
             return torrentBytes(std::move(info));
         },
         [] { return std::string("...|0|"); }},
        {"info that is not a dictionary: empty hash",
         [] {
             AtomDictionary torrent;
             torrent.setItem("announce", std::make_unique<AtomString>(kAnnounce));
             // Without a dictionary there is nothing to hash, yet the update still runs.
             // trackerAndinfo becomes the URL, a "|" and an empty hash, which gives the "||" in
             // the expected row.
             torrent.setItem("info", std::make_unique<AtomList>());
             return encode(torrent);
         },
         [] { return kAnnounce + "|" + kAnnounce + "||0|"; }},
        {"no info", [] { return torrentBytes(nullptr); }, [] { return kAnnounce + "|" + kAnnounce + "||0|"; }},
        {"no announce: empty tracker texts",
         [] {
             // The update writes the empty announce over the tracker column that addRow filled, so
             // the row starts with two empty texts.
             AtomDictionary torrent;
             torrent.setItem("info", singleFileInfo(2 * 1048576));
             return encode(torrent);
         },
         [] { return "||" + sha1Of(encode(*singleFileInfo(2 * 1048576))) + "|2|single.bin"; }},
        {"missing file", [] { return std::string("missing"); }, [] { return kAnnounce + "|Fail|0|"; }},
        {"empty file", [] { return std::string(); }, [] { return kAnnounce + "|Fail|0|"; }},
        {"random bytes", [] { return std::string("\x93\x01garbage\xff\x00zz", 13); },
         [] { return kAnnounce + "|Fail|0|"; }},
        {"a bencoded list", [] { return std::string("l4:spami3ee"); }, [] { return kAnnounce + "|Fail|0|"; }},
        {"a bencoded integer", [] { return std::string("i42e"); }, [] { return kAnnounce + "|Fail|0|"; }},
        {"cut off", [] { const std::string b = torrentBytes(singleFileInfo(10)); return b.substr(0, b.size() - 3); },
         [] { return kAnnounce + "|Fail|0|"; }},
        {"deep nesting", [] { return "d8:announce3:url4:info" + std::string(100000, 'l') + std::string(100000, 'e') + "e"; },
         [] { return kAnnounce + "|Fail|0|"; }},
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves this case's row as the only one, so the pass cannot pick up another.
        db->run("delete from metatable");
        const std::string path = "case" + std::to_string(id) + ".torrent";
        const std::string bytes = c.bytes();
        if (bytes != "missing") writeFile(path, bytes);
        addRow(id, path);
        startRegistering();
        tracker->registerNewTorrent();
        const std::string result = metaRow(id);
        const std::string expected = c.expected();
        // Prefix form: "...|1|folder" asks for the ending "|1|folder" and leaves the hash
        // unchecked.
        if (expected.rfind("...", 0) == 0) {  // only the size and name are given
            const std::string tail = expected.substr(3);
            // The min keeps the subtraction from wrapping below zero when the row is shorter than
            // the expected ending; the comparison then fails normally instead of substr throwing.
            EXPECT_EQ(result.substr(result.size() - std::min(result.size(), tail.size())), tail);
            // The URL twice at the front shows the row was registered and not marked Fail.
            EXPECT_EQ(result.find(kAnnounce + "|" + kAnnounce + "|"), 0u);
        } else {
            EXPECT_EQ(result, expected);
        }
        // the tracker keeps serving
        EXPECT_EQ(send(Announce{}).text.rfind("HTTP/1.1 200 OK\n", 0), 0u);
        // Ends this tracker before the next case starts its own.
        tracker.reset();
        ++id;
    }
}

TEST_F(RegistrationTest, InfoKeysOutOfOrderGetTheHashOfTheSortedEncoding) {
    // The keys come as name, length, piece length, pieces, while bencoding wants them sorted, with
    // length first.
    const std::string unsorted = "d4:name1:x6:lengthi5e12:piece lengthi16384e6:pieces20:" + std::string(20, 'q') + "e";
    const std::string sorted = encode(*decode(unsorted));
    // If both encodings were equal, the hash check below could not tell which of them was hashed.
    ASSERT_NE(sorted, unsorted);
    // The outer dictionary is written by hand because torrentBytes would encode `info` again and
    // so sort its keys.
    writeFile("unsorted.torrent", "d8:announce" + std::to_string(kAnnounce.size()) + ":" + kAnnounce + "4:info" +
                                      unsorted + "e");
    addRow(1, "unsorted.torrent");
    startRegistering();
    tracker->registerNewTorrent();
    // The hash is that of the decoded and re-encoded dictionary, not of the bytes in the file. A
    // length of 5 bytes is 0 MiB.
    EXPECT_EQ(metaRow(1), kAnnounce + "|" + kAnnounce + "|" + sha1Of(sorted) + "|0|x");
}

TEST_F(RegistrationTest, MissingFileIsMarkedFailWithItsLogLinesInOrder) {
    addRow(7, "gone.torrent");
    startRegistering();
    tracker->registerNewTorrent();
    EXPECT_EQ(metaRow(7), kAnnounce + "|Fail|0|");
    // The row is matched by path or by id, but only while it still waits, so a row already
    // registered under the same path is not turned into Fail.
    const std::string statement =
        "update metatable set trackerAndinfo='Fail' where (torrentlocalpath='gone.torrent' or id=7) and "
        "(trackerAndinfo='none' or trackerAndinfo='')";
    const std::string log = logText();
    const auto open = log.find("] try to open file gone.torrent id:7\r\n");
    // Two line ends: one belongs to the message, the other is added by the log.
    const auto cannot = log.find("] can't open the file:gone.torrent\r\n\r\n");
    const auto first = log.find("] " + statement + "\r\n");
    const auto second = log.find("] " + statement + "\r\n", first + 1);
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(cannot, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);  // written again in verbose mode after success
    EXPECT_LT(open, cannot);
    EXPECT_LT(cannot, first);

    // a row marked Fail is never selected again
    const std::size_t before = logText().size();
    tracker->registerNewTorrent();
    // With no waiting row the select fetches nothing, and the pass ends before its first log line.
    EXPECT_EQ(logText().size(), before);
}

TEST_F(RegistrationTest, QuietModeLogsTheFailedMarkOnce) {
    addRow(7, "gone.torrent");
    // Turns off the verbose line after the statement; the line markFailed itself writes stays, so
    // the statement appears once instead of twice.
    startRegistering({"bt_debug = 0"});
    tracker->registerNewTorrent();
    const std::string log = logText();
    const std::string statement = "update metatable set trackerAndinfo='Fail'";
    const auto first = log.find(statement);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(statement, first + 1), std::string::npos);
}

TEST_F(RegistrationTest, PathOf180BytesIsProcessedAndOf181IsNot) {
    // 174 letters and the 5 characters of ".torr" make 179; one more character gives 180, the
    // longest path accepted, and two more give 181.
    const std::string path180 = std::string(174, 'p') + ".torr";  // 179 ...
    const std::string exact180 = path180 + "1";
    const std::string too181 = path180 + "12";
    ASSERT_EQ(exact180.size(), 180u);
    ASSERT_EQ(too181.size(), 181u);
    writeFile(exact180, torrentBytes(singleFileInfo(1)));
    // This file exists and is valid, so only the length of its path can keep the row from being
    // registered.
    writeFile(too181, torrentBytes(singleFileInfo(1)));

    addRow(1, exact180);
    startRegistering({"tracker = local"});
    tracker->registerNewTorrent();
    EXPECT_EQ(metaRow(1).find(kAnnounce + "|" + kAnnounce + "|"), 0u);

    addRow(2, too181);
    tracker->registerNewTorrent();
    // The first pass must have run before the next call, which would otherwise hand over nothing.
    // A path that is too long leaves the row at "none", so the second pass selects it again and
    // logs the message again.
    settle();
    tracker->registerNewTorrent();
    EXPECT_EQ(metaRow(2), kAnnounce + "|none|0|");
    const std::string log = logText();
    const auto first = log.find("] the path is too long\r\n\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("] the path is too long\r\n\r\n", first + 1), std::string::npos);
    // The length is checked before the "try to open" line is written.
    EXPECT_EQ(log.find("try to open file " + too181), std::string::npos);
}

TEST_F(RegistrationTest, OneRowPerCall) {
    for (int id = 1; id <= 3; ++id) {
        writeFile("t" + std::to_string(id) + ".torrent", torrentBytes(singleFileInfo(id, "n" + std::to_string(id))));
        addRow(id, "t" + std::to_string(id) + ".torrent");
    }
    startRegistering();
    for (int call = 1; call <= 3; ++call) {
        tracker->registerNewTorrent();
        // Each pass takes a single row, so the waiting rows go from 3 to 2, 1 and 0.
        EXPECT_EQ(db->run("select count(*) from metatable where trackerAndinfo='none'"),
                  std::to_string(3 - call) + "\n");
    }
}

TEST_F(RegistrationTest, LocalTakesEveryWaitingRowOtherwiseOnlyThisTrackersRows) {
    writeFile("a.torrent", torrentBytes(singleFileInfo(1, "a"), "http://a/announce"));
    writeFile("b.torrent", torrentBytes(singleFileInfo(1, "b"), "http://b/announce"));
    addRow(1, "a.torrent", "http://a/announce");
    // An empty state counts as waiting just as "none" does.
    addRow(2, "b.torrent", "http://b/announce", "");

    startRegistering({"tracker = http://b/announce"});
    tracker->registerNewTorrent();
    // A second pass for this tracker finds no row of its own left and must not take row 1, which
    // belongs to another URL.
    tracker->registerNewTorrent();
    EXPECT_EQ(metaRow(1), "http://a/announce|none|0|");
    EXPECT_EQ(metaRow(2).find("http://b/announce|http://b/announce|"), 0u);
    tracker.reset();

    startRegistering({"tracker = local"});
    tracker->registerNewTorrent();
    EXPECT_EQ(metaRow(1).find("http://a/announce|http://a/announce|"), 0u);
}

TEST_F(RegistrationTest, QuotesAndNonAsciiBytesAreStoredUnchanged) {
    // Single and double quotes, and bytes above 0x7f that are not valid UTF-8. The name, the
    // announce and the path all carry single quotes, as each ends up inside an SQL statement.
    const std::string name = "it's \xc4\xe3\xba\xc3 \"q\" 'x'";
    const std::string announce = "http://o'neil.example/announce";
    const std::string path = "it's a 'file'.torrent";
    std::unique_ptr<AtomDictionary> info = singleFileInfo(3 * 1048576, name);
    const std::string hash = sha1Of(encode(*info));
    writeFile(path, torrentBytes(std::move(info), announce));
    addRow(1, path, announce);
    startRegistering({"tracker = " + announce});
    tracker->registerNewTorrent();
    EXPECT_EQ(metaRow(1), announce + "|" + announce + "|" + hash + "|3|" + name);
    EXPECT_EQ(statsKeys(), announce + "|" + hash + "\n");
    EXPECT_EQ(logText().find("Execute error"), std::string::npos);

    // an announce keyed by the same tracker text finds the row registration inserted
    Announce started;
    started.infoHash = std::string(20, '\0');
    // Turns the 40 hex digits back into 20 raw bytes, two digits per byte: "a0" becomes the byte
    // 0xa0.
    for (int i = 0; i < 20; ++i) started.infoHash[i] = static_cast<char>(std::stoi(hash.substr(2 * i, 2), nullptr, 16));
    started.event = "started";
    send(started);
    // One row with one connection: the announce updated the row registration inserted. A key
    // quoted or joined differently would have left two rows.
    EXPECT_EQ(db->run("select count(*), sum(connected) from statsTable"), "1|1\n");
}

TEST_F(RegistrationTest, DbInsertOffCreatesNoStatisticsRow) {
    writeFile("a.torrent", torrentBytes(singleFileInfo(1)));
    addRow(1, "a.torrent");
    startRegistering({"db_insert = 0"});
    tracker->registerNewTorrent();
    EXPECT_EQ(metaRow(1).find(kAnnounce + "|" + kAnnounce + "|"), 0u);
    EXPECT_EQ(statsKeys(), "");
}

TEST_F(RegistrationTest, StatisticsRowIsInsertedEvenWhenTheMetatableUpdateFails) {
    writeFile("a.torrent", torrentBytes(singleFileInfo(1)));
    addRow(1, "a.torrent");
    // Makes the database refuse every update of metatable while inserts into statsTable still
    // work.
    db->run("create trigger refuse before update on metatable begin select raise(abort, 'metatable refused'); end");
    startRegistering();
    tracker->registerNewTorrent();
    // One failed pass is below the limit of three, so the row still waits. The statistics insert
    // runs before the result of the update is acted on.
    EXPECT_EQ(metaRow(1), kAnnounce + "|none|0|");
    EXPECT_EQ(statsKeys(), kAnnounce + "|" + sha1Of(encode(*singleFileInfo(1))) + "\n");
    EXPECT_NE(logText().find("] Execute error:  "), std::string::npos);
    EXPECT_NE(logText().find("metatable refused"), std::string::npos);
}

TEST_F(RegistrationTest, KeepConnectOffClosesTheConnectionAfterEveryCall) {
    writeFile("a.torrent", torrentBytes(singleFileInfo(1)));
    // 181 characters, one over the limit, so the pass ends early, right after its select. The row
    // stays waiting, and both rounds of the loop take this same path.
    addRow(1, std::string(181, 'x'));
    // Belongs to a tracker named "other", so neither round selects it.
    addRow(2, "a.torrent", "other");
    for (int keep : {0, 1}) {
        startRegistering({"db_keepconnect = " + std::to_string(keep), "tracker = " + kAnnounce});
        tracker->registerNewTorrent();  // the path is too long
        // The connection may be looked at only after the pass has ended on the database thread.
        settle();
        EXPECT_EQ(theDbConnection->connected(), keep == 1);
        tracker.reset();
    }
}

TEST_F(RegistrationTest, FailedSelectIsPrintedAndTheNextCallTriesAgain) {
    startRegistering();
    // Dropped after the start, so it is the pass's own select that fails.
    db->run("drop table metatable");
    testing::internal::CaptureStdout();
    tracker->registerNewTorrent();
    settle();  // a pass is handed over only when the previous one has run
    tracker->registerNewTorrent();
    const std::string out = capturedStdout();
    const auto first = out.find("Execute error:\r\n  ");
    ASSERT_NE(first, std::string::npos);
    // A second message shows that the failed pass did not block the one after it.
    EXPECT_NE(out.find("Execute error:\r\n  ", first + 1), std::string::npos);
}

TEST_F(RegistrationTest, RegistrationRunsFromTheTimer) {
    writeFile("a.torrent", torrentBytes(singleFileInfo(1)));
    addRow(1, "a.torrent");
    startRegistering();
    // Exactly 60 seconds is not enough for an interval of 60: the row is still waiting here, and
    // one more second sets the pass off.
    advance(60);
    tracker->periodicUpdate();
    EXPECT_EQ(metaRow(1), kAnnounce + "|none|0|");
    advance(1);
    tracker->periodicUpdate();
    EXPECT_EQ(metaRow(1).find(kAnnounce + "|" + kAnnounce + "|"), 0u);
}

// Faults found when tried as a new user would.

// A zero byte in the name or the announce URL cut the statement short, so the row failed at every
// pass and every later upload waited behind it: both are now stored up to the zero byte.
TEST_F(RegistrationTest, ZeroByteInNameOrAnnounceIsCutAsACStringWould) {
    // The lengths are given explicitly because a string built from a plain literal would itself
    // stop at the zero byte, and the file would never contain one.
    writeFile("z.torrent", torrentBytes(singleFileInfo(1, std::string("abc\0def", 7)), kAnnounce + std::string("\0x", 2)));
    addRow(1, "z.torrent");
    writeFile("a.torrent", torrentBytes(singleFileInfo(2)));
    addRow(2, "a.torrent");
    startRegistering();
    tracker->registerNewTorrent();
    settle();
    tracker->registerNewTorrent();
    // The text from the last "|" on is the file name, so nothing after the zero byte was stored.
    EXPECT_EQ(metaRow(1).substr(metaRow(1).rfind('|')), "|abc");
    EXPECT_EQ(metaRow(1).rfind(kAnnounce + "|" + kAnnounce + "|", 0), 0u);
    EXPECT_EQ(metaRow(2).rfind(kAnnounce + "|" + kAnnounce + "|", 0), 0u);
    EXPECT_EQ(logText().find("Execute error"), std::string::npos);
}

// A path naming a folder, a pipe or a device was read without end (a pipe blocks the reader for
// good): anything but a regular file marks the row 'Fail'.
TEST_F(RegistrationTest, PathThatIsNotARegularFileMarksTheRowFail) {
    std::filesystem::create_directory("folder.torrent");
    // Opening a pipe that has no writer blocks the reader, so the type of the file must be checked
    // before it is opened.
    ASSERT_EQ(mkfifo("pipe.torrent", 0600), 0);
    // /dev/zero opens at once but never reaches an end, the opposite trouble to the pipe.
    const std::vector<std::string> paths = {"folder.torrent", "pipe.torrent", "/dev/zero"};
    for (std::size_t i = 0; i < paths.size(); ++i) addRow(static_cast<int>(i + 1), paths[i]);
    startRegistering();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // One pass per row: each marks its row Fail, which lets the next pass move on.
        tracker->registerNewTorrent();
        settle();
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(metaRow(static_cast<int>(i + 1)), kAnnounce + "|Fail|0|") << paths[i];
    }
}

// A row whose update the database keeps refusing held back every row behind it for good: after
// three failed passes it is marked 'Fail' and logged, and the next row registers.
TEST_F(RegistrationTest, RowRefusedOnThreePassesIsMarkedFailAndTheNextOneRegisters) {
    writeFile("a.torrent", torrentBytes(singleFileInfo(1)));
    writeFile("b.torrent", torrentBytes(singleFileInfo(2)));
    addRow(1, "a.torrent");
    addRow(2, "b.torrent");
    // Only row 1 is affected, and only updates that do not set 'Fail'. Its registration is refused
    // each time, yet the final mark goes through.
    db->run("create trigger refuse before update on metatable when new.trackerAndinfo <> 'Fail' and old.id = 1 "
            "begin select raise(abort, 'row 1 refused'); end");
    // Without this, each refused pass would still run its statistics insert.
    startRegistering({"db_insert = 0"});
    for (int pass = 1; pass <= 4; ++pass) {
        tracker->registerNewTorrent();
        settle();
        // Passes 1 and 2 only count the failure and leave the row waiting, and pass 3 marks it.
        // Pass 4 is then free to take row 2, and row 1 keeps its mark.
        EXPECT_EQ(metaRow(1), kAnnounce + (pass < 3 ? "|none|0|" : "|Fail|0|")) << pass;
    }
    EXPECT_EQ(metaRow(2).rfind(kAnnounce + "|" + kAnnounce + "|", 0), 0u);
    EXPECT_NE(logText().find("registration of a.torrent id:1 failed 3 times, the row is marked Fail"),
              std::string::npos);
}
