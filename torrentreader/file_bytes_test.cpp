/*
 * Runs readFileBytes on real files in a temporary folder made for each test and removed
 * afterwards. The tests cover whole reads, refusals with their exact wording, and a file without
 * read permission.
 */
#include "torrentreader/file_bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace torrentreader {
namespace {

class FileBytes : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/torrentreader-test-XXXXXX";
        // mkdtemp replaces the X characters in the array with the name it created, so pattern must
        // be writable and is copied only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are written
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir_;
};

TEST_F(FileBytes, ReadsAWholeFile) {
    const std::string content(100000, 'q');
    std::string bytes, problem;
    ASSERT_TRUE(readFileBytes(write("a.torrent", content), kMaxTorrentFileBytes, bytes, problem)) << problem;
    EXPECT_EQ(bytes, content);
    // Reuses bytes from the read above, so an empty file must also clear the old content.
    ASSERT_TRUE(readFileBytes(write("empty", ""), kMaxTorrentFileBytes, bytes, problem));
    EXPECT_EQ(bytes, "");
    // A file exactly as large as the limit is accepted.
    ASSERT_TRUE(readFileBytes(write("exact", "12345"), 5, bytes, problem));
    EXPECT_EQ(bytes, "12345");
}

TEST_F(FileBytes, RefusesWhatIsNotABoundedRegularFile) {
    const std::string fifo = dir_ + "/pipe";
    // Nobody opens this pipe for writing, so a plain blocking open of it would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        size_t limit;
        std::string problem;
    };
    const Case cases[] = {
        {"", kMaxTorrentFileBytes, "no file name given"},
        {dir_ + "/missing.torrent", kMaxTorrentFileBytes, "No such file or directory"},
        {dir_, kMaxTorrentFileBytes, "it is a folder"},
        {fifo, kMaxTorrentFileBytes, "it is not a regular file"},
        {"/dev/zero", kMaxTorrentFileBytes, "it is not a regular file"},
        {write("big", "123456"), 5, "it is larger than 5 bytes"},
    };
    for (const Case& c : cases) {
        // Starts with old content to show that a refusal empties bytes.
        std::string bytes = "stale", problem;
        EXPECT_FALSE(readFileBytes(c.path, c.limit, bytes, problem)) << c.path;
        EXPECT_EQ(problem, c.problem) << c.path;
        EXPECT_EQ(bytes, "") << c.path;
    }
}

TEST_F(FileBytes, RefusesAnUnreadableFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const std::string path = write("locked", "x");
    chmod(path.c_str(), 0);
    std::string bytes, problem;
    EXPECT_FALSE(readFileBytes(path, kMaxTorrentFileBytes, bytes, problem));
    EXPECT_EQ(problem, "Permission denied");
}

}  // namespace
}  // namespace torrentreader
