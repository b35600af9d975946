#include "db/db_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A unit that only carries its name and kind; the queue never runs it.
class NamedUnit : public DbUnit {
public:
    NamedUnit(std::string name, bool keptLongest, bool batchable = true, std::size_t weight = 1)
        : name_(std::move(name)), keptLongest_(keptLongest), batchable_(batchable), weight_(weight) {}
    DbOutcome run(DbSession&) override { return DbOutcome::Done; }
    bool batchable() const override { return batchable_; }
    bool keptLongest() const override { return keptLongest_; }
    std::size_t weight() const override { return weight_; }
    // By name: "R..." is a registration pass, "P..." a push.
    bool neverGivenUp() const override { return name_[0] == 'R'; }
    bool newestOnly() const override { return name_[0] == 'P'; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool keptLongest_;
    bool batchable_;
    std::size_t weight_;
};

std::string namesOf(std::deque<std::unique_ptr<DbUnit>>& units) {
    std::string names;
    for (const auto& unit : units) names += static_cast<NamedUnit&>(*unit).name() + " ";
    return names;
}

std::string takeAll(DbQueue& queue) {
    std::deque<std::unique_ptr<DbUnit>> taken;
    while (queue.take(taken, 1000)) {
    }
    return namesOf(taken);
}

TEST(DbQueue, TakesNeighboursTogetherAndALoneUnitByItself) {
    DbQueue queue(0);
    for (const char* name : {"a", "b", "c"}) queue.push(std::make_unique<NamedUnit>(name, false));
    queue.push(std::make_unique<NamedUnit>("push", false, false));
    queue.push(std::make_unique<NamedUnit>("d", false));
    struct Step {
        std::size_t maxUnits;
        const char* expected;
    };
    for (const Step& step : {Step{2, "a b "}, Step{5, "c "}, Step{5, "push "}, Step{5, "d "}}) {
        std::deque<std::unique_ptr<DbUnit>> taken;
        ASSERT_TRUE(queue.take(taken, step.maxUnits));
        EXPECT_EQ(namesOf(taken), step.expected);
    }
    std::deque<std::unique_ptr<DbUnit>> none;
    EXPECT_FALSE(queue.take(none, 5));
    EXPECT_EQ(queue.weight(), 0u);
}

// Past the bound the oldest units are given up down to three quarters of it; completed downloads
// ("C") only once nothing else is left.
TEST(DbQueue, PastTheBoundGivesUpTheOldestAndCompletedDownloadsLast) {
    struct Case {
        std::vector<std::string> pushed;  // a leading 'C' marks a unit kept longest
        std::size_t limit;
        const char* left;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {{"s1", "s2", "s3", "s4"}, 4, "s1 s2 s3 s4 ", 0},
        {{"s1", "C1", "s2", "s3", "C2", "s4", "s5", "s6", "s7", "s8"}, 8, "C1 C2 s4 s5 s6 s7 s8 ", 3},
        {{"C1", "C2", "C3", "C4", "C5", "s1"}, 4, "C3 C4 C5 s1 ", 2},
        {{"s1", "s2", "s3", "s4", "s5"}, 0, "s1 s2 s3 s4 s5 ", 0},
    };
    for (const Case& c : cases) {
        DbQueue queue(c.limit);
        for (const std::string& name : c.pushed) queue.push(std::make_unique<NamedUnit>(name, name[0] == 'C'));
        const std::uint64_t dropped = queue.dropped();
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(takeAll(queue), c.left);
        EXPECT_EQ(dropped, c.dropped);
    }
}

TEST(DbQueue, WeightCountsTheRowsOfAUnit) {
    DbQueue queue(200);
    queue.push(std::make_unique<NamedUnit>("push1", false, false, 90));
    queue.push(std::make_unique<NamedUnit>("s1", false));
    queue.push(std::make_unique<NamedUnit>("push2", false, false, 90));
    EXPECT_EQ(queue.weight(), 181u);
    queue.push(std::make_unique<NamedUnit>("push3", false, false, 90));
    EXPECT_EQ(queue.dropped(), 3u);
    EXPECT_EQ(takeAll(queue), "push3 ");
}

// The registration pass is never given up past the bound, even when it is the oldest unit and
// nothing else is left to give up: a pass given up left its "pass waiting" flag set, and no torrent
// was registered again until a restart.
TEST(DbQueue, TheRegistrationPassIsNeverGivenUp) {
    struct Case {
        std::vector<std::string> pushed;
        std::size_t limit;
        const char* left;
    };
    const Case cases[] = {
        {{"R1", "s1", "s2", "s3", "s4", "s5"}, 4, "R1 s3 s4 s5 "},
        {{"R1", "C1", "C2", "C3", "C4", "C5"}, 4, "R1 C3 C4 C5 "},
        {{"s1", "R1", "C1", "s2", "C2", "C3", "C4"}, 4, "R1 C3 C4 "},
    };
    for (const Case& c : cases) {
        DbQueue queue(c.limit);
        for (const std::string& name : c.pushed) {
            queue.push(std::make_unique<NamedUnit>(name, name[0] == 'C', name[0] != 'R'));
        }
        EXPECT_EQ(takeAll(queue), c.left);
    }
}

// A push waits outside the bound: it never displaces announce rows, however many torrents it
// holds, and only the newest waits. It runs after the units handed over before it, before those
// handed over after it.
TEST(DbQueue, OnlyTheNewestPushWaitsOutsideTheBoundInItsPlace) {
    struct Case {
        std::vector<std::string> pushed;
        std::size_t limit;
        const char* taken;
        std::uint64_t dropped;
        std::uint64_t replaced;
    };
    const Case cases[] = {
        {{"P1"}, 4, "P1 ", 0, 0},
        {{"s1", "P1", "s2"}, 4, "s1 P1 s2 ", 0, 0},
        {{"s1", "P1", "s2", "P2", "s3"}, 4, "s1 s2 P2 s3 ", 0, 1},
        {{"P1", "s1", "s2", "s3", "s4"}, 4, "P1 s1 s2 s3 s4 ", 0, 0},
        // Units given up before the push bring its turn closer.
        {{"s1", "s2", "s3", "P1", "s4", "s5"}, 4, "s3 P1 s4 s5 ", 2, 0},
    };
    for (const Case& c : cases) {
        DbQueue queue(c.limit);
        for (const std::string& name : c.pushed) {
            queue.push(std::make_unique<NamedUnit>(name, false, name[0] != 'P', name[0] == 'P' ? 1000 : 1));
        }
        EXPECT_LE(queue.weight(), c.limit);
        std::string taken;
        for (std::deque<std::unique_ptr<DbUnit>> units; queue.take(units, 1); units.clear()) taken += namesOf(units);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(queue.dropped(), c.dropped);
        EXPECT_EQ(queue.replaced(), c.replaced);
        EXPECT_EQ(queue.size(), 0u);
    }
}

}  // namespace
