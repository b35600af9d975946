/*
 * Drives the log through its public calls and checks both outputs, the captured console and the
 * daily file read back from disk. The fixture gives each test a temporary working folder, because
 * the log's paths are relative, and a fixed clock, so time stamps and file names can be compared
 * exactly. Fatal errors end the process, so those tests run them in a child.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "base/run_state.h"

namespace {

std::time_t fixedNow = 0;
std::time_t fixedClock() { return fixedNow; }

// A file that cannot be opened reads as an empty string, so comparing with "" also passes for a
// removed or never created file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Each test runs in a folder of its own with a log folder, in UTC, on a clock the test sets.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/log_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
        ASSERT_EQ(chdir(folder_.c_str()), 0);
        ASSERT_EQ(mkdir("log", 0755), 0);
        setenv("TZ", "UTC", 1);
        tzset();
        fixedNow = 1700000000;  // 2023-11-14 22:13:20 UTC
        setClockForTesting(fixedClock);
        serviceMode = false;
    }
    void TearDown() override {
        // The clock and the mode flag are process-wide and would otherwise carry over into the
        // next test.
        setClockForTesting(nullptr);
        serviceMode = false;
        ASSERT_EQ(chdir(previous_), 0);
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string folder_;
    char previous_[4096];
};

TEST_F(LogTest, DebugModeEchoesTheLineAndAppendsItToTodaysFile) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Log::write("Debug Mode Started!"));
    EXPECT_TRUE(Log::write("port %d, name %s", 6969, "x"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[22:13:20] Debug Mode Started!\r\n[22:13:20] port 6969, name x\r\n");
    EXPECT_EQ(readFile("log/2023-11-14.log"), "[22:13:20] Debug Mode Started!\r\n[22:13:20] port 6969, name x\r\n");
}

TEST_F(LogTest, MessagesKeepTheirOwnLineEnds) {
    testing::internal::CaptureStdout();
    Log::write("\n\nService Installed Sucessfully\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile("log/2023-11-14.log"), "[22:13:20] \n\nService Installed Sucessfully\n\r\n");
}

TEST_F(LogTest, ServiceModeWritesOnlyTheFile) {
    serviceMode = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Log::write("quiet"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readFile("log/2023-11-14.log"), "[22:13:20] quiet\r\n");
}

// The notice about the file goes to the console even in service mode, where the line itself is not
// echoed. The second line's output follows the notice directly.
TEST_F(LogTest, MissingLogFolderIsReportedWithoutLineEnd) {
    ASSERT_EQ(rmdir("log"), 0);
    for (bool service : {false, true}) {
        serviceMode = service;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(Log::write("one"));
        EXPECT_FALSE(Log::write("two"));
        std::string echo = service ? "" : "[22:13:20] one\r\n";
        std::string echo2 = service ? "" : "[22:13:20] two\r\n";
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  echo + "can't open file log/2023-11-14.log" + echo2 + "can't open file log/2023-11-14.log")
            << "service mode " << service;
    }
}

TEST_F(LogTest, LinesAcrossMidnightGoToTwoFiles) {
    serviceMode = true;
    // 6399 seconds after 22:13:20, that is 1 h 46 min 39 s later.
    fixedNow = 1700006399;  // 23:59:59
    Log::write("before");
    fixedNow = 1700006400;  // 00:00:00 the next day
    Log::write("after");
    EXPECT_EQ(readFile("log/2023-11-14.log"), "[23:59:59] before\r\n");
    EXPECT_EQ(readFile("log/2023-11-15.log"), "[00:00:00] after\r\n");
}

// vsnprintf reports the full 5000, which the log caps at 1023; time stamp and line end are added
// after the cut and do not count toward it.
TEST_F(LogTest, LongMessagesAreCutAt1023Characters) {
    serviceMode = true;
    std::string longText(5000, 'x');
    EXPECT_TRUE(Log::write("%s", longText.c_str()));
    EXPECT_EQ(readFile("log/2023-11-14.log"), "[22:13:20] " + std::string(1023, 'x') + "\r\n");
}

TEST_F(LogTest, AppendsToAnExistingFile) {
    {
        // The block closes the stream, so its text is in the file before the log appends.
        std::ofstream existing("log/2023-11-14.log", std::ios::binary);
        existing << "earlier\r\n";
    }
    serviceMode = true;
    Log::write("later");
    EXPECT_EQ(readFile("log/2023-11-14.log"), "earlier\r\n[22:13:20] later\r\n");
}

TEST_F(LogTest, RetentionRemovesOlderDailyFilesAtStartAndAtTheDayChangeAndLogsIt) {
    for (const char* name : {"2023-11-12.log", "2023-11-13.log", "2023-11-14.log", "notes.txt"}) {
        std::ofstream(std::string("log/") + name) << "x";
    }
    serviceMode = true;
    Log::write("kept as today");
    EXPECT_EQ(readFile("log/2023-11-12.log"), "x") << "retention off keeps every file";

    // Setting the days also forgets the last day looked at, so the next line triggers a sweep
    // although the date is unchanged. With two days kept on the 14th the oldest is the 13th, so
    // the file of the 12th goes.
    Log::keepDays(2);
    Log::write("first line with retention");
    EXPECT_EQ(readFile("log/2023-11-12.log"), "");
    EXPECT_EQ(readFile("log/2023-11-13.log"), "x");
    EXPECT_EQ(readFile("log/notes.txt"), "x");
    // The triggering line is appended before the sweep, so the removal notice follows it.
    EXPECT_EQ(readFile("log/2023-11-14.log"),
              "x[22:13:20] kept as today\r\n[22:13:20] first line with retention\r\n"
              "[22:13:20] removed log file log/2023-11-12.log, older than log_keep_days 2\r\n");

    fixedNow = 1700006400;  // 00:00:00 the next day: 2023-11-13 is now past the two days kept
    Log::write("after midnight");
    EXPECT_EQ(readFile("log/2023-11-13.log"), "");
    EXPECT_EQ(readFile("log/2023-11-14.log").substr(0, 1), "x");
    EXPECT_EQ(readFile("log/2023-11-15.log"),
              "[00:00:00] after midnight\r\n"
              "[00:00:00] removed log file log/2023-11-13.log, older than log_keep_days 2\r\n");
    // The retention is process-wide too, and the fixture does not reset it.
    Log::keepDays(0);
}

using LogDeathTest = LogTest;

// EXPECT_EXIT matches its pattern against the child's standard error, so dup2 sends standard
// output there to make the prompt visible. std::abort ends the child by a signal, so a failed
// setup cannot pass for exit status 1.
TEST_F(LogDeathTest, FatalInDebugModePromptsAndEndsWithStatusOneAtEndOfInput) {
    // Standard input at its end must not keep the process waiting for a key.
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "r", stdin) == nullptr || dup2(2, 1) < 0) std::abort();
            Log::fatal("error starting server - invalid port %d\n", 0);
        },
        testing::ExitedWithCode(1), "error starting server - invalid port 0\n \npress any key to exit\\.\\.\\.$");
}

TEST_F(LogDeathTest, FatalWritesNothingToTheLog) {
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
            Log::fatal("gone");
        },
        testing::ExitedWithCode(1), "");
    // The child shares the working folder, so a line it had logged would show up here.
    EXPECT_EQ(readFile("log/2023-11-14.log"), "");
}

TEST_F(LogDeathTest, FatalInServiceModeEndsAtOnceWithoutConsoleOutput) {
    // Standard input stays open and empty: a wait for a key would hang until the death test's
    // time-out.
    EXPECT_EXIT(
        {
            int pipeEnds[2];
            if (pipe(pipeEnds) != 0 || dup2(pipeEnds[0], 0) < 0 || dup2(2, 1) < 0) std::abort();
            serviceMode = true;
            Log::fatal("service failure");
        },
        testing::ExitedWithCode(1), "^$");
}

}  // namespace
