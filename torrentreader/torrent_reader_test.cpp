// The component as a client sees it: registered in a registry file of its own, created by class
// identifier, called through its vtable and by name.
#include "torrentreader/torrent_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Folder of the fixture torrents, handed in by the build as a macro.
const std::string kData = TORRENTREADER_TESTDATA;

// The registry is set up once for the whole suite and the object is created anew for each test, so
// a test that changes the registration has to put it back, while one that changes only reader_
// need not clean up.
class TorrentReaderComponent : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the X's in place, so the pattern has to be a writable
    // array. COMPONENT_REGISTRY is set before the library is registered, so that the registration
    // goes to the file in the temporary folder. The false passed to RegisterServerLibrary
    // registers; true unregisters.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/torrentreader-reg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("COMPONENT_REGISTRY", (dir_ + "/components.reg").c_str(), 1);
        std::string message;
        ASSERT_EQ(com::RegisterServerLibrary(TORRENTREADER_LIBRARY, false, &message), S_OK) << message;
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A fresh object means that no test sees values loaded by another. Error info left from
    // earlier work is cleared, so what takeError finds comes from the test's own calls.
    void SetUp() override {
        ASSERT_EQ(CoCreateInstance(CLSID_TorrentReader, nullptr, CLSCTX_INPROC_SERVER, IID_ITorrentReader,
                                   reader_.OutVoid()),
                  S_OK);
        com::ClearErrorInfo();
    }

    using Getter = HRESULT (ITorrentReader::*)(BSTR*);
    // Takes a getter as a member pointer, and the call through it still goes by the vtable. The
    // check is an EXPECT because ASSERT macros need a function that returns void.
    std::string text(Getter getter) {
        com::Bstr value;
        EXPECT_EQ((reader_.get()->*getter)(value.Out()), S_OK);
        return value.Utf8();
    }
    LONG number(HRESULT (ITorrentReader::*getter)(LONG*)) {
        // No count or status is -1, so a getter that reports success without writing its value
        // shows up.
        LONG value = -1;
        EXPECT_EQ((reader_.get()->*getter)(&value), S_OK);
        return value;
    }
    // Fails the test when the failing call left no error info, rather than returning a blank
    // record unnoticed.
    com::ErrorInfo takeError() {
        com::ErrorInfo info;
        EXPECT_TRUE(com::GetErrorInfo(&info));
        return info;
    }
    // With no torrent loaded the total size is empty text, not "0", while the file count is a
    // plain 0.
    void expectEmptyValues() {
        EXPECT_EQ(text(&ITorrentReader::get_Name), "");
        EXPECT_EQ(text(&ITorrentReader::get_Announce), "");
        EXPECT_EQ(text(&ITorrentReader::get_InfoHash), "");
        EXPECT_EQ(text(&ITorrentReader::get_TotalSize), "");
        EXPECT_EQ(number(&ITorrentReader::get_FileCount), 0);
    }

    static std::string dir_;
    com::Ptr<ITorrentReader> reader_;
};
std::string TorrentReaderComponent::dir_;

TEST_F(TorrentReaderComponent, ReportsTheValuesOfTorrentsMadeByRealTools) {
    struct Case {
        std::string file, name, announce, hash, size;
        LONG files;
        std::string status;
    };
    // The piece counts are the sizes divided by the piece length, rounded up: 42000 / 32768 gives
    // 2, 70026 / 16384 gives 5 and 100 / 32768 gives 1. Creator and comment lines appear only for
    // torrents that have them. The third name is split after \x9C because a hex escape takes in
    // every hex digit that follows, and "be" would join it.
    const Case cases[] = {
        {"single.torrent", "notes.txt", "http://tracker.example:6969/announce",
         "f8bc6f97a845a38e6733e7338e56c57221790797", "42000", 1,
         "2 pieces of 32768 bytes\nCreated by: mktorrent 1.1\nComment: Made for the reader tests"},
        {"multi.torrent", "album", "http://127.0.0.1:6969/announce", "b13e8c8cc4d2f0ebab69ba8a5f63bddf160126cd",
         "70026", 3, "5 pieces of 16384 bytes\nCreated by: Transmission/3.00 (bb6b5a062e)\nComment: Multi-file fixture"},
        {"unicode.torrent", "\xC3\x9C" "berblick \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC.txt", "",
         "82d8694ddcbd119e0aabc981522d8d60258831e4", "100", 1, "1 pieces of 32768 bytes\nCreated by: mktorrent 1.1"},
    };
    // One object loads all three in turn, so each load must replace the values before it: the
    // empty announce of the third case would show the second's URL if that were kept.
    for (const Case& c : cases) {
        const std::string path = kData + "/" + c.file;
        ASSERT_EQ(reader_->Load(com::Bstr(path).get()), S_OK) << c.file;
        EXPECT_EQ(text(&ITorrentReader::get_Name), c.name);
        EXPECT_EQ(text(&ITorrentReader::get_Announce), c.announce);
        EXPECT_EQ(text(&ITorrentReader::get_InfoHash), c.hash);
        EXPECT_EQ(text(&ITorrentReader::get_TotalSize), c.size);
        EXPECT_EQ(number(&ITorrentReader::get_FileCount), c.files);
        EXPECT_EQ(number(&ITorrentReader::get_Status), kTorrentLoaded);
        EXPECT_EQ(text(&ITorrentReader::get_StatusText), "Loaded \"" + path + "\"\n" + c.status);
    }
}

TEST_F(TorrentReaderComponent, StartsWithNothingLoaded) {
    expectEmptyValues();
    EXPECT_EQ(number(&ITorrentReader::get_Status), kTorrentNotLoaded);
    EXPECT_EQ(text(&ITorrentReader::get_StatusText), "No torrent loaded");
}

TEST_F(TorrentReaderComponent, RefusesBadFilesWithErrorInfoAndForgetsTheEarlierTorrent) {
    const std::string garbage = dir_ + "/garbage.torrent";
    // The unnamed stream is destroyed at the end of this statement, so the text is in the file
    // before the first Load.
    std::ofstream(garbage) << "this is not bencoded";
    struct Case {
        std::string path;
        HRESULT hr;
        LONG status;
        std::string description;
    };
    // Each case pairs the returned code with the status and the full wording. The drive-letter
    // path is an ordinary file name here, so it fails as missing. The garbage begins with "t",
    // which starts no bencoded value, hence the error at byte 0.
    const Case cases[] = {
        {dir_ + "/missing.torrent", TORRENT_E_UNREADABLE, kTorrentUnreadable,
         "Cannot read \"" + dir_ + "/missing.torrent\": No such file or directory"},
        {"e:\\1.torrent", TORRENT_E_UNREADABLE, kTorrentUnreadable,
         "Cannot read \"e:\\1.torrent\": No such file or directory"},
        {"", TORRENT_E_UNREADABLE, kTorrentUnreadable, "Cannot read \"\": no file name given"},
        {dir_, TORRENT_E_UNREADABLE, kTorrentUnreadable, "Cannot read \"" + dir_ + "\": it is a folder"},
        {garbage, TORRENT_E_INVALID, kTorrentInvalid,
         "\"" + garbage + "\" is not a valid torrent: the data is not bencoded: not the start of a value at byte 0"},
    };
    for (const Case& c : cases) {
        // A good load comes first, so the empty values checked below prove that the failed load
        // dropped them.
        ASSERT_EQ(reader_->Load(com::Bstr(kData + "/single.torrent").get()), S_OK);
        EXPECT_EQ(reader_->Load(com::Bstr(c.path).get()), c.hr) << c.path;
        const com::ErrorInfo error = takeError();
        EXPECT_EQ(error.number, c.hr);
        EXPECT_EQ(error.source, "TorrentReader.TorrentReader");
        EXPECT_EQ(error.description, c.description);
        expectEmptyValues();
        EXPECT_EQ(number(&ITorrentReader::get_Status), c.status);
        // The status text repeats the error description word for word, so a client that cannot
        // read error info still gets the reason.
        EXPECT_EQ(text(&ITorrentReader::get_StatusText), c.description);
    }
}

TEST_F(TorrentReaderComponent, LoadsInTwoStepsAndRepeatsAFailedOpenWhenParsing) {
    EXPECT_EQ(reader_->Parse(), TORRENT_E_NOTOPENED);
    EXPECT_EQ(takeError().description, "No torrent file has been opened");

    const std::string path = kData + "/multi.torrent";
    ASSERT_EQ(reader_->Open(com::Bstr(path).get()), S_OK);
    // Open alone publishes nothing: values stay empty and the status stays at not loaded until
    // Parse succeeds.
    expectEmptyValues();
    EXPECT_EQ(number(&ITorrentReader::get_Status), kTorrentNotLoaded);
    EXPECT_EQ(text(&ITorrentReader::get_StatusText), "Opened \"" + path + "\", not parsed yet");
    ASSERT_EQ(reader_->Parse(), S_OK);
    EXPECT_EQ(text(&ITorrentReader::get_Name), "album");

    EXPECT_EQ(reader_->Open(com::Bstr("/nonexistent/x.torrent").get()), TORRENT_E_UNREADABLE);
    takeError();
    // After a failed Open, Parse returns that failure again with the same description, not
    // TORRENT_E_NOTOPENED, which is for an object on which nothing was tried.
    EXPECT_EQ(reader_->Parse(), TORRENT_E_UNREADABLE);
    EXPECT_EQ(takeError().description, "Cannot read \"/nonexistent/x.torrent\": No such file or directory");
    expectEmptyValues();
}

TEST_F(TorrentReaderComponent, AnswersByNameThroughIDispatch) {
    com::Ptr<IDispatch> object;
    ASSERT_EQ(reader_->QueryInterface(IID_IDispatch, object.OutVoid()), S_OK);
    com::Variant path, result;
    path.vt = VT_BSTR;
    path.bstrVal = com::BstrFromUtf8(kData + "/multi.torrent");
    // The lower-case "load" finds Load, since names are matched without regard to case.
    ASSERT_EQ(com::CallMethod(object.get(), "load", {&path}, nullptr), S_OK);
    ASSERT_EQ(com::GetProperty(object.get(), "Name", &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(com::Utf8FromBstr(result.bstrVal), "album");
    ASSERT_EQ(com::GetProperty(object.get(), "FileCount", &result), S_OK);
    ASSERT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 3);

    com::Variant missing;
    missing.vt = VT_BSTR;
    missing.bstrVal = com::BstrFromUtf8("/nonexistent/x.torrent");
    // The method's own failure code and error info must come through the call by name unchanged.
    EXPECT_EQ(com::CallMethod(object.get(), "Open", {&missing}, nullptr), TORRENT_E_UNREADABLE);
    com::ErrorInfo error = takeError();
    EXPECT_EQ(error.source, "TorrentReader.TorrentReader");
    EXPECT_EQ(error.description, "Cannot read \"/nonexistent/x.torrent\": No such file or directory");
    EXPECT_EQ(com::CallMethod(object.get(), "Parse", {}, nullptr), TORRENT_E_UNREADABLE);
    EXPECT_EQ(com::CallMethod(object.get(), "Load", {}, nullptr), DISP_E_PARAMNOTOPTIONAL);
    // The runtime reports an unknown name as the scripting language does: error 438.
    EXPECT_EQ(com::CallMethod(object.get(), "Rename", {}, nullptr), ScriptError(438));
    // Name has a getter only, so putting a value finds no member, although the name itself is
    // known.
    EXPECT_EQ(com::PutProperty(object.get(), "Name", path), DISP_E_MEMBERNOTFOUND);
}

TEST_F(TorrentReaderComponent, IsFoundByItsProgIdAndGivesOnlyItsInterfaces) {
    CLSID clsid{};
    ASSERT_EQ(com::ClsidFromProgId("TorrentReader.TorrentReader", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TorrentReader);
    // A non-null start value shows that the refused QueryInterface really writes null, as COM
    // requires.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(reader_->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(reader_->get_Name(nullptr), E_POINTER);
    EXPECT_EQ(reader_->get_Status(nullptr), E_POINTER);
}

TEST_F(TorrentReaderComponent, IsGoneFromTheRegistryAfterUnregistering) {
    std::string message;
    ASSERT_EQ(com::RegisterServerLibrary(TORRENTREADER_LIBRARY, true, &message), S_OK) << message;
    com::Ptr<ITorrentReader> other;
    // An EXPECT, not an ASSERT: a failure here must not skip the registration below, which the
    // other tests need in whatever order they run.
    EXPECT_EQ(CoCreateInstance(CLSID_TorrentReader, nullptr, CLSCTX_INPROC_SERVER, IID_ITorrentReader, other.OutVoid()),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(com::RegisterServerLibrary(TORRENTREADER_LIBRARY, false, &message), S_OK) << message;
}

}  // namespace
