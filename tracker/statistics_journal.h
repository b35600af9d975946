// The statistics journal (db_journal): every announce's statistics unit appended to a file before
// its answer leaves, synced to disk in groups off the loop, replayed at start and shrunk once the
// database has the units, so that an answered count survives a crash. Each record carries zlib's
// crc32: a record torn by a crash is recognised and never applied.
// Thread: open, nextSequence and append on the loop; givenUp from any thread; the syncing runs on a
// thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db_sequence.h"
#include "os/files.h"
#include "tracker/statistics.h"

// One announce's statistics unit as the journal keeps it.
struct JournalRecord {
    std::uint64_t sequence = 0;
    StatisticsEvent event = StatisticsEvent::Started;
    PeerCounts counts;
    std::int64_t when = 0;
    std::string infoHash;
};

// A record framed for the file: its payload's length and crc32 (4 bytes each, little-endian), then
// the payload: a kind byte, then for a unit its sequence (8), event (1), seeders (4), downloaders
// (4), time (8) and the info hash (the rest); for the header the journal's id (the rest); for the
// mark the highest sequence handed out when the file was written (8).
std::string encodeJournalRecord(const JournalRecord& record);
std::string encodeJournalHeader(std::string_view id);
std::string encodeJournalMark(std::uint64_t highest);

// What a journal file holds: its id, the highest sequence its mark names, its units and where each
// begins, and how many of its bytes form whole records. Reading stops at the first record that is
// cut short or fails its checksum (a crash during a write): `torn` then tells that bytes were left
// over. Pure.
struct JournalContents {
    std::string id;
    std::uint64_t mark = 0;
    std::vector<JournalRecord> records;
    std::vector<std::size_t> offsets;
    std::size_t wholeBytes = 0;
    bool torn = false;
};
JournalContents decodeJournal(std::string_view bytes);

struct JournalCounters {
    std::uint64_t appendedUnits = 0;
    std::uint64_t appendedBytes = 0;
    std::uint64_t syncs = 0;
    std::uint64_t shrinks = 0;
    std::size_t fileBytes = 0;
    bool failing = false;
};

class StatisticsJournal {
public:
    // `syncEvery` is the longest an appended unit waits for its sync: what a power cut may lose.
    StatisticsJournal(std::string path, std::chrono::milliseconds syncEvery);
    ~StatisticsJournal();
    StatisticsJournal(const StatisticsJournal&) = delete;
    StatisticsJournal& operator=(const StatisticsJournal&) = delete;

    // Reads the file (the units it holds are put in `replay`), keeps only its whole records and
    // opens it for appending; a missing file is made with a new id. Numbers continue after the
    // highest found or marked, and never below `floor`. False when the file cannot be written: the
    // journal then counts as failing, and tries again on each sync. A file that exists but cannot
    // be read is left as it is: false, with the reason in unreadable(); the caller must not run on.
    bool open(std::vector<JournalRecord>& replay, std::uint64_t floor);
    const std::string& unreadable() const { return unreadable_; }
    const std::string& id() const { return id_; }
    const std::string& path() const { return path_; }

    std::uint64_t nextSequence() { return next_++; }
    // Numbers from here on are at least `floor` (the database's ledger, read after the open).
    void raiseFloor(std::uint64_t floor);
    // Appends the record with a plain write. False when it could not be written: the unit then
    // waits in memory only. The change between failing and writing is logged once each way.
    bool append(const JournalRecord& record, std::string_view encoded);
    // A unit given up past the bound: its record is left out when the file is next rewritten.
    void givenUp(std::uint64_t sequence);

    // Starts the thread that syncs the appended records and shrinks the file as `ledger` reports
    // units done.
    void startSyncing(std::shared_ptr<DbSequence> ledger);
    // Ends that thread after a last sync and shrink.
    void stop();

    JournalCounters counters() const;

private:
    struct Entry {
        std::uint64_t sequence;
        std::size_t offset;
        std::size_t size;
        bool dead;
    };
    void syncLoop();
    // Forgets the records up to `done`; rewrites the file when little of it is still needed, at the
    // stop when nothing is, or when writing failed before. Called with the lock held in `lock`.
    void shrink(std::unique_lock<std::mutex>& lock, std::uint64_t done);
    // Writes the header, the mark and every live record into a new file that replaces the old one;
    // the lock is let go while the old file is read and the copy written and synced.
    bool rewrite(std::unique_lock<std::mutex>& lock);
    // The part of the rewrite done with the lock: the records appended meanwhile follow the copy,
    // the copy replaces the file, and the entries then describe it.
    bool finishRewrite(std::string& content, std::deque<Entry>& placed, std::size_t readEnd, os::OutputFile& out,
                       const std::string& temporary);
    void setFailingLocked(bool failing, const char* why);

    const std::string path_;
    const std::chrono::milliseconds syncEvery_;
    std::string id_;
    std::string unreadable_;
    std::atomic<std::uint64_t> next_{1};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    os::OutputFile file_;
    std::string header_;
    std::deque<Entry> entries_;
    std::size_t fileBytes_ = 0;
    // The header and mark before the first record, and the highest number the file names (in its
    // mark or a record).
    std::size_t prefixBytes_ = 0;
    std::uint64_t markWritten_ = 0;
    std::size_t liveBytes_ = 0;
    bool failing_ = false;
    bool unsynced_ = false;
    bool stopping_ = false;
    JournalCounters counters_;
    std::shared_ptr<DbSequence> ledger_;
    std::thread syncer_;
};
