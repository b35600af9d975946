/*
 * Pins down how settings text is parsed, looked up and written back. The parser is run on texts
 * alone, the store is first exercised in memory, and the remaining tests put it against a real
 * file in a temporary folder. There, raw helpers write and read the bytes without going through
 * the store, so a mistake shared by loading and saving cannot hide itself. The fixture's load also
 * hands back the console output, which is how a reported problem is told from a silent one.
 */
#include "config/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/run_state.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Binary mode keeps "\r\n" as it is on disk, which the exact comparisons after a save rely on. A
// file that cannot be opened gives the same empty text as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The stream flushes and closes when it goes out of scope, so the content is on disk before a test
// loads it.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int countOf(const std::string& haystack, const std::string& needle) {
    int count = 0;
    // Moving on by one character rather than by the needle's length also counts overlapping
    // matches: "aa" is found twice in "aaa".
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Each test works in a folder of its own.
class ConfigFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/config_test_XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array. A
        // failure here ends the set-up, and the test body is not run.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/vossac.cfg";
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so the file goes first; a test that creates other
        // files there must delete them itself. When no file was written, remove just fails and
        // nothing depends on it.
        std::remove(path_.c_str());
        rmdir(folder_.c_str());
    }
    // Loads the file and returns what the load wrote to the console.
    std::string load(ConfigStore& store) {
        // Only one capture of standard output can be active at a time, so a test must not start
        // its own around this call.
        testing::internal::CaptureStdout();
        store.load(path_);
        return testing::internal::GetCapturedStdout();
    }

    std::string folder_;
    std::string path_;
};

// The key is the first word up to a space and the value follows the first "=", so "port=6969"
// without spaces yields the key "port=6969" with value "6969". Nothing after the "=" but spaces
// empties the key as well. A "#" makes a comment only in the first column, and a lone "\r" inside
// a line does not end it.
TEST(ParseConfigText, ReadsLinesByTheFormatsRules) {
    struct Case {
        std::string text;
        Entries entries;
        int withoutEquals = 0;
    } cases[] = {
        {"port = 6969", {{"port", "6969"}}},
        {"port =6969\n", {{"port", "6969"}}},
        {"port=6969", {{"port=6969", "6969"}}},
        {"bind = 127.0.0.1   \r\n", {{"bind", "127.0.0.1   "}}},
        {"  # note = 1", {{"#", "1"}}},
        {"# note = 1\n#x\n", {}},
        {"tracker = a = b", {{"tracker", "a = b"}}},
        {"port =", {{"", ""}}},
        {"port =    \r\n", {{"", ""}}},
        {" = ", {{"", ""}}},
        {"\n\r\n\n", {}},
        {"no equals here\nport = 1\njunk\n", {{"port", "1"}}, 2},
        {"key\twith\ttabs = v", {{"key\twith\ttabs", "v"}}},
        {"   spaced key = v", {{"spaced", "v"}}},
        {"a = 1\r\nb = 2\nc = 3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a = 1\ra = 2\r", {{"a", "1\ra = 2"}}},
        {"port = 7000\nport = 8000\n", {{"port", "7000"}, {"port", "8000"}}},
        {"k = " + std::string(5000, 'v') + "\nnext = 1", {{"k", std::string(5000, 'v')}, {"next", "1"}}},
    };
    for (const auto& c : cases) {
        ParsedConfig parsed = parseConfigText(c.text);
        EXPECT_EQ(parsed.entries, c.entries) << "text: " << c.text;
        EXPECT_EQ(parsed.linesWithoutEquals, c.withoutEquals) << "text: " << c.text;
    }
}

// Keys are compared with their case, and asking for a missing key returns the default without
// adding an entry, hence the size of 1 at the end.
TEST(ConfigStore, GettersTakeTheFirstEntryAndNeverStore) {
    ConfigStore store;
    store.setString("port", "7000");
    EXPECT_EQ(store.getString("port", "x"), "7000");
    EXPECT_EQ(store.getString("Port", "x"), "x");
    EXPECT_EQ(store.getInt("missing", 42), 42);
    EXPECT_EQ(store.entries().size(), 1u);
}

// Text without leading digits gives 0, not the caller's default, and values out of range stop at
// the nearest limit.
TEST(ConfigStore, GetIntReadsLikeTheCLibraryWithoutOverflow) {
    struct Case {
        std::string text;
        int32_t value;
    } cases[] = {
        {"15", 15},     {"-3", -3},     {"+8", 8},       {"15s", 15},          {"abc", 0},
        {"0x10", 0},    {"  \t12", 12}, {"", 0},         {"-", 0},             {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},   {"2147483648", 2147483647},     {"-99999999999999999999", -2147483647 - 1},
        {"99999999999999999999999", 2147483647}, {"007", 7},
    };
    for (const auto& c : cases) {
        ConfigStore store;
        store.setString("n", c.text);
        // The default -77 is no case's expected value, so falling back to it would show as a
        // failure.
        EXPECT_EQ(store.getInt("n", -77), c.value) << "text: " << c.text;
    }
}

TEST(ConfigStore, SetChangesTheFirstEntryOrAppends) {
    ConfigStore store;
    store.setInt("port", 6969);
    store.setString("bind", "");
    store.setInt("timeout", -15);
    store.setString("port", "7000");
    EXPECT_EQ(store.entries(), (Entries{{"port", "7000"}, {"bind", ""}, {"timeout", "-15"}}));
}

TEST_F(ConfigFileTest, SaveWritesEveryEntryOwnerOnly) {
    ConfigStore store;
    store.setInt("port", 6969);
    store.save(path_);
    EXPECT_EQ(readFile(path_), "port = 6969\r\n");
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConfigFileTest, SaveNarrowsAnExistingFilesPermissions) {
    writeFile(path_, "db_password = secret\n");
    // Set explicitly because the mode of a newly created file depends on the umask of the process
    // running the test.
    chmod(path_.c_str(), 0644);
    ConfigStore store;
    load(store);
    store.save(path_);
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Comments and lines without "=" are lost on saving, while duplicates keep their order. The key
// "port=6969" is not stable: it is saved as "port=6969 = 6969", and the next load splits at the
// first "=", giving the value "6969 = 6969".
TEST_F(ConfigFileTest, DuplicatesAndEmptyEntriesSurviveARoundTrip) {
    writeFile(path_, "port = 7000\n# comment\nport=6969\nport = 8000\nbind =\nbroken line\ntracker = a = b\n");
    ConfigStore store;
    std::string console = load(store);
    EXPECT_EQ(countOf(console, "config error - couldn't find \"=\", ignoring line"), 1);
    EXPECT_EQ(store.getInt("port", 0), 7000);
    store.setInt("timeout", 5);
    store.save(path_);
    EXPECT_EQ(readFile(path_),
              "port = 7000\r\nport=6969 = 6969\r\nport = 8000\r\n = \r\ntracker = a = b\r\ntimeout = 5\r\n");

    ConfigStore again;
    load(again);
    EXPECT_EQ(again.entries(), (Entries{{"port", "7000"},
                                        {"port=6969", "6969 = 6969"},
                                        {"port", "8000"},
                                        {"", ""},
                                        {"tracker", "a = b"},
                                        {"timeout", "5"}}));
}

TEST_F(ConfigFileTest, MissingFileIsReportedAndEmptiesTheStore) {
    ConfigStore store;
    store.setString("stale", "1");
    std::string console = load(store);
    EXPECT_NE(console.find("config error - error opening " + path_ + " for reading"), std::string::npos);
    EXPECT_TRUE(store.entries().empty());
}

TEST_F(ConfigFileTest, EmptyFileGivesAnEmptyStoreSilently) {
    writeFile(path_, "");
    ConfigStore store;
    store.setString("stale", "1");
    EXPECT_EQ(load(store), "");
    EXPECT_TRUE(store.entries().empty());
}

TEST_F(ConfigFileTest, UnwritableFileLeavesTheStoreAlone) {
    ConfigStore store;
    store.setInt("port", 1);
    store.save(folder_ + "/no/such/folder/vossac.cfg");
    EXPECT_EQ(store.getInt("port", 0), 1);
}

TEST_F(ConfigFileTest, VerboseLoadAnnouncesItself) {
    writeFile(path_, "a = 1\n");
    ConfigStore store;
    verboseLog = true;
    std::string console = load(store);
    // The flag is global to the process and would otherwise add output to later loads, such as the
    // one expected to be silent.
    verboseLog = false;
    EXPECT_NE(console.find("open the config file!"), std::string::npos);
    EXPECT_EQ(store.getString("a", ""), "1");
}

}  // namespace
