#include "tracker/statistics_journal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/files.h"

namespace {

using namespace std::chrono_literals;

JournalRecord recordOf(std::uint64_t sequence, StatisticsEvent event, std::string infoHash) {
    JournalRecord record;
    record.sequence = sequence;
    record.event = event;
    record.counts = PeerCounts{3, -7};
    record.when = 1'700'000'000 + static_cast<std::int64_t>(sequence);
    record.infoHash = std::move(infoHash);
    return record;
}

void expectSame(const JournalRecord& got, const JournalRecord& want) {
    EXPECT_EQ(got.sequence, want.sequence);
    EXPECT_EQ(got.event, want.event);
    EXPECT_EQ(got.counts.seeders, want.counts.seeders);
    EXPECT_EQ(got.counts.downloaders, want.counts.downloaders);
    EXPECT_EQ(got.when, want.when);
    EXPECT_EQ(got.infoHash, want.infoHash);
}

// Records of every event and of info hashes of any length (none, 20 bytes, long, with zero bytes)
// read back as written, after a header.
TEST(StatisticsJournal, RecordsReadBackAsWritten) {
    const std::vector<JournalRecord> records = {
        recordOf(1, StatisticsEvent::Started, std::string(20, 'a')),
        recordOf(2, StatisticsEvent::Completed, ""),
        recordOf(1ull << 60, StatisticsEvent::Stopped, std::string(3000, '\0')),
    };
    std::string bytes = encodeJournalHeader("0123456789abcdef");
    for (const JournalRecord& record : records) bytes += encodeJournalRecord(record);
    const JournalContents contents = decodeJournal(bytes);
    EXPECT_EQ(contents.id, "0123456789abcdef");
    EXPECT_FALSE(contents.torn);
    EXPECT_EQ(contents.wholeBytes, bytes.size());
    ASSERT_EQ(contents.records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) expectSame(contents.records[i], records[i]);
}

// A crash in the middle of a write leaves a record cut short, or bytes that fail the checksum: at
// every cut and with any byte of the last record changed, the whole records before it are read
// and the damaged one never is.
TEST(StatisticsJournal, ATornOrDamagedLastRecordIsDropped) {
    const std::string head = encodeJournalHeader("id") + encodeJournalRecord(recordOf(1, StatisticsEvent::Completed,
                                                                                      std::string(20, 'x')));
    const std::string last = encodeJournalRecord(recordOf(2, StatisticsEvent::Completed, std::string(20, 'y')));
    for (std::size_t cut = 0; cut < last.size(); ++cut) {
        const JournalContents contents = decodeJournal(head + last.substr(0, cut));
        ASSERT_EQ(contents.records.size(), 1u) << cut;
        EXPECT_EQ(contents.wholeBytes, head.size());
        EXPECT_EQ(contents.torn, cut > 0);
    }
    for (std::size_t at = 0; at < last.size(); ++at) {
        std::string damaged = last;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        const JournalContents contents = decodeJournal(head + damaged);
        EXPECT_EQ(contents.records.size(), 1u) << at;
        EXPECT_TRUE(contents.torn);
    }
}

class JournalFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/vossa-journal-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/dstate.btc.journal";
    }
    void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }

    std::string fileBytes() {
        std::string bytes;
        os::readFile(path_, bytes);
        return bytes;
    }

    // Appends `count` records to a journal opened on the file, as the loop does.
    void appendRecords(StatisticsJournal& journal, int count) {
        for (int i = 0; i < count; ++i) {
            JournalRecord record = recordOf(journal.nextSequence(), StatisticsEvent::Completed, std::string(20, 'h'));
            ASSERT_TRUE(journal.append(record, encodeJournalRecord(record)));
        }
    }

    std::string folder_;
    std::string path_;
};

// What a run appends and the database never took is replayed by the next start, numbered as before,
// with the same id; new numbers follow the old ones. A torn tail is dropped and never replayed.
TEST_F(JournalFileTest, UnitsLeftBehindAreReplayedAndATornTailIsDropped) {
    std::string id;
    {
        StatisticsJournal journal(path_, 10ms);
        std::vector<JournalRecord> replay;
        ASSERT_TRUE(journal.open(replay, 100));
        EXPECT_TRUE(replay.empty());
        id = journal.id();
        appendRecords(journal, 5);
    }
    // A crash in the middle of the sixth record.
    {
        os::OutputFile file;
        ASSERT_TRUE(file.openForAppend(path_));
        const std::string torn = encodeJournalRecord(recordOf(105, StatisticsEvent::Started, std::string(20, 't')));
        ASSERT_TRUE(file.write(torn.substr(0, torn.size() / 2)));
    }
    StatisticsJournal journal(path_, 10ms);
    std::vector<JournalRecord> replay;
    ASSERT_TRUE(journal.open(replay, 0));
    EXPECT_EQ(journal.id(), id);
    ASSERT_EQ(replay.size(), 5u);
    for (std::size_t i = 0; i < replay.size(); ++i) EXPECT_EQ(replay[i].sequence, 100 + i);
    EXPECT_EQ(journal.nextSequence(), 105u);
    EXPECT_FALSE(decodeJournal(fileBytes()).torn);
}

// The file shrinks once the database reports its units done: emptied when all are, rewritten with
// only what is still needed once most of it is not; units given up past the bound are left out.
TEST_F(JournalFileTest, TheFileShrinksOnceItsUnitsAreDone) {
    struct Case {
        int appended;
        std::uint64_t done;  // counted from the first number
        std::uint64_t givenUp;
        std::size_t left;
    };
    const Case cases[] = {
        {10, 10, 0, 0},
        {3000, 2000, 2500, 999},
        // Too little of the file is done to be worth a rewrite: every record stays.
        {10, 5, 0, 10},
    };
    for (const Case& c : cases) {
        os::removeFile(path_);
        auto ledger = std::make_shared<DbSequence>("id");
        StatisticsJournal journal(path_, 1ms);
        std::vector<JournalRecord> replay;
        ASSERT_TRUE(journal.open(replay, 1000));
        appendRecords(journal, c.appended);
        if (c.givenUp > 0) journal.givenUp(999 + c.givenUp);
        ledger->noteDone(999 + c.done);
        journal.startSyncing(ledger);
        journal.stop();
        EXPECT_GE(journal.counters().syncs, 1u);
        const JournalContents contents = decodeJournal(fileBytes());
        EXPECT_EQ(contents.records.size(), c.left) << c.appended << " " << c.done;
        for (const JournalRecord& record : contents.records) {
            if (c.left < static_cast<std::size_t>(c.appended)) {
                EXPECT_GT(record.sequence, 999 + c.done);
            }
            EXPECT_NE(record.sequence, 999 + c.givenUp);
        }
    }
}

// A journal that cannot be written (its folder gone) never stops the caller: appends report the
// failure, and once the file can be written again the journal is rewritten and appends resume.
TEST_F(JournalFileTest, AJournalThatCannotBeWrittenFailsAndRecovers) {
    StatisticsJournal journal(folder_ + "/missing/dstate.btc.journal", 1ms);
    std::vector<JournalRecord> replay;
    EXPECT_FALSE(journal.open(replay, 1));
    EXPECT_TRUE(journal.counters().failing);
    JournalRecord record = recordOf(journal.nextSequence(), StatisticsEvent::Completed, "h");
    EXPECT_FALSE(journal.append(record, encodeJournalRecord(record)));
    auto ledger = std::make_shared<DbSequence>("id");
    journal.startSyncing(ledger);
    ASSERT_EQ(std::system(("mkdir " + folder_ + "/missing").c_str()), 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (journal.counters().failing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(journal.counters().failing);
    record = recordOf(journal.nextSequence(), StatisticsEvent::Completed, "h");
    EXPECT_TRUE(journal.append(record, encodeJournalRecord(record)));
    journal.stop();
}

// The numbering never goes back, whatever the clock says at the next start (its floor here is 1):
// it continues after every number handed out, after a clean stop (the file emptied), numbers that
// never reached the file, a shrink followed by a kill, or what the database's ledger applied.
TEST_F(JournalFileTest, NumbersNeverGoBackWhenTheClockDoes) {
    enum class Run { CleanStop, UnwrittenNumbers, ShrinkThenKill, LedgerAhead };
    const struct {
        const char* name;
        Run run;
        std::uint64_t next;
    } cases[] = {
        {"clean stop", Run::CleanStop, 1005},
        {"numbers that never reached the file", Run::UnwrittenNumbers, 1008},
        {"shrink, then a kill", Run::ShrinkThenKill, 4000},
        {"the ledger ahead of the journal", Run::LedgerAhead, 7001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        os::removeFile(path_);
        std::string killedAt;
        {
            auto ledger = std::make_shared<DbSequence>("id");
            StatisticsJournal journal(path_, 1ms);
            std::vector<JournalRecord> replay;
            ASSERT_TRUE(journal.open(replay, 1000));
            appendRecords(journal, c.run == Run::ShrinkThenKill ? 3000 : 5);
            if (c.run == Run::UnwrittenNumbers) {
                for (int i = 0; i < 3; ++i) journal.nextSequence();
            }
            ledger->noteDone(1'000'000);
            journal.startSyncing(ledger);
            if (c.run == Run::ShrinkThenKill) {
                const auto deadline = std::chrono::steady_clock::now() + 30s;
                while (journal.counters().shrinks < 2 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                ASSERT_GE(journal.counters().shrinks, 2u);
                killedAt = fileBytes();
            }
            journal.stop();
        }
        if (!killedAt.empty()) {
            os::OutputFile file;
            ASSERT_TRUE(file.create(path_) && file.write(killedAt) && file.close());
        }
        StatisticsJournal journal(path_, 1ms);
        std::vector<JournalRecord> replay;
        ASSERT_TRUE(journal.open(replay, 1));
        if (c.run == Run::LedgerAhead) journal.raiseFloor(7001);
        EXPECT_TRUE(replay.empty());
        EXPECT_EQ(journal.nextSequence(), c.next);
    }
}

// A journal that exists but cannot be read (here a folder in its place, whose read fails) is never
// taken for a missing one: the open fails with the reason, and nothing is written over it.
TEST_F(JournalFileTest, AJournalThatCannotBeReadIsLeftAsItIs) {
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    StatisticsJournal journal(path_, 1ms);
    std::vector<JournalRecord> replay;
    EXPECT_FALSE(journal.open(replay, 1));
    EXPECT_FALSE(journal.unreadable().empty());
    EXPECT_FALSE(os::isRegularFile(path_ + ".tmp"));
    EXPECT_FALSE(os::isRegularFile(path_));
}

}  // namespace
