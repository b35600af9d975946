/*
 * Runs the file search on real entries in a temporary folder: files of known sizes, a subfolder
 * and a dangling link, rebuilt before each fixture test and removed after it. Two helpers wrap the
 * open, read and close sequence, so tests can ask whether a path is found or which names a pattern
 * yields. The matcher also has a table of its own that needs no files.
 */
#include "platform/win32/find_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

class FindFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart.
        root_ = std::filesystem::temp_directory_path() / ("findfile-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "sub");
        std::ofstream(root_ / "a.torrent") << "12345";
        std::ofstream(root_ / "b.txt") << "x";
        std::ofstream(root_ / "noext") << "";
        std::filesystem::create_symlink(root_ / "missing-target", root_ / "dangling");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    bool Exists(const std::string& name) {
        WIN32_FIND_DATAA data;
        HANDLE h = FindFirstFileA(name.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return false;
        FindClose(h);
        return true;
    }
    std::set<std::string> All(const std::string& pattern) {
        std::set<std::string> names;
        WIN32_FIND_DATAA data;
        HANDLE h = FindFirstFileA(pattern.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return names;
        // FindFirstFileA has already filled data with the first entry, so it is stored before
        // asking for the next.
        do names.insert(data.cFileName);
        while (FindNextFileA(h, &data));
        FindClose(h);
        return names;
    }
    std::string P(const std::string& rest) { return (root_ / rest).string(); }
    std::filesystem::path root_;
};

TEST_F(FindFileTest, FilesFoldersAndLinksAreEntries) {
    EXPECT_TRUE(Exists(P("a.torrent")));
    EXPECT_TRUE(Exists(P("sub")));
    EXPECT_TRUE(Exists(root_.string()));
    // stat fails on this link; lstat finds it.
    EXPECT_TRUE(Exists(P("dangling")));
    EXPECT_FALSE(Exists(P("c.torrent")));
    EXPECT_FALSE(Exists(P("sub/")));  // an empty last component names nothing
    EXPECT_FALSE(Exists(P("nofolder/a.torrent")));
    EXPECT_FALSE(Exists(""));
}

TEST_F(FindFileTest, WildcardsInTheLastComponent) {
    EXPECT_TRUE(Exists(P("*.torrent")));
    EXPECT_TRUE(Exists(P("?.txt")));
    EXPECT_FALSE(Exists(P("??.txt")));
    EXPECT_FALSE(Exists(P("*.iso")));
    EXPECT_EQ(All(P("*.t*")), (std::set<std::string>{"a.torrent", "b.txt"}));
    // "noext" has no dot, which a literal reading of "*.*" would require.
    EXPECT_EQ(All(P("*.*")).count("noext"), 1u);
    EXPECT_EQ(All(P("*")).count(".."), 1u);
}

TEST_F(FindFileTest, ReportsAttributesAndSize) {
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(P("a.torrent").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_STREQ(data.cFileName, "a.torrent");
    // A name without wildcards yields one entry, and its handle must still be closed.
    EXPECT_EQ(FindNextFileA(h, &data), 0);
    FindClose(h);
    // The wildcard forces the folder to be read, so this entry comes from NextMatch.
    h = FindFirstFileA(P("su?").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
}

// The long row of a's makes the matcher back up many times before failing; "x*.*" shows that only
// the exact pattern "*.*" drops the need for a dot.
TEST(MatchesPattern, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "", true},         {"*", "abc", true},       {"a*c", "abbbc", true}, {"a*c", "abcd", false},
        {"?", "", false},        {"a?c", "abc", true},     {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaac", false},
        {"A.TORRENT", "a.torrent", false},                 {"*.*", "plain", true}, {"x*.*", "xplain", false},
    };
    for (const Case& c : cases) EXPECT_EQ(win32::MatchesPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
