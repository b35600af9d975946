#include "base/log_retention.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

class LogRetention : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(LogRetention, OldestDayKeptCountsTodayAndCrossesMonthsAndYears) {
    struct Case {
        std::time_t now;
        int keepDays;
        const char* oldest;
    };
    const Case cases[] = {
        {1700000000, 1, "2023-11-14"},   // 2023-11-14 22:13:20: today only
        {1700000000, 2, "2023-11-13"},
        {1700000000, 15, "2023-10-31"},  // into the month before
        {1704067200, 2, "2023-12-31"},   // 2024-01-01 00:00:00: into the year before
        {1709164800, 1, "2024-02-29"},   // a leap day
        {1709251200, 2, "2024-02-29"},   // 2024-03-01
        {1700000000, 0, ""},             // off
        {1700000000, -3, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(oldestKeptDay(c.now, c.keepDays), c.oldest) << c.now << " keeping " << c.keepDays;
    }
}

TEST_F(LogRetention, OnlyDailyFilesOfEarlierDaysAreChosen) {
    const std::vector<std::string> names = {
        "2023-11-14.log",      // the oldest day kept
        "2023-11-13.log",      // the day before: removed
        "2022-12-31.log",      // a year before: removed
        "2023-11-15.log",      // a later day (a clock set back): kept
        "2023-11-13.log.gz",   // compressed by someone else: not ours
        "2023-11-13.txt",
        "notes.log",
        "2023-1-13.log",       // not the daily form
        "2023-11-1x.log",
        "x2023-11-13.log",
        "",
    };
    EXPECT_EQ(expiredLogFiles(names, "2023-11-14"), (std::vector<std::string>{"2023-11-13.log", "2022-12-31.log"}));
    EXPECT_TRUE(expiredLogFiles(names, "").empty()) << "no oldest day (retention off) removes nothing";
}

}  // namespace
