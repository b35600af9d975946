#include "tracker/statistics_journal.h"

#include <zlib.h>

#include <algorithm>
#include <random>

#include "base/log.h"

namespace {

constexpr char kUnit = 'U';
constexpr char kHeader = 'H';
constexpr char kMark = 'M';
constexpr std::size_t kFrameBytes = 8;
constexpr std::size_t kUnitFixedBytes = 1 + 8 + 1 + 4 + 4 + 8;
// A longer payload is damage, not a record: announces are far shorter.
constexpr std::size_t kLongestPayload = 1 << 24;
// The file is rewritten once this much of it, and half of it, is no longer needed.
constexpr std::size_t kShrinkAfterBytes = 1 << 16;

void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t getNumber(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
    return value;
}

std::uint32_t checksum(std::string_view payload) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
}

std::string framed(const std::string& payload) {
    std::string out;
    out.reserve(kFrameBytes + payload.size());
    putNumber(out, payload.size(), 4);
    putNumber(out, checksum(payload), 4);
    out += payload;
    return out;
}

std::string newId() {
    std::random_device device;
    const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int shift = 60; shift >= 0; shift -= 4) id.push_back(digits[(value >> shift) & 0xf]);
    return id;
}

}  // namespace

std::string encodeJournalRecord(const JournalRecord& record) {
    std::string payload;
    payload.reserve(kUnitFixedBytes + record.infoHash.size());
    payload.push_back(kUnit);
    putNumber(payload, record.sequence, 8);
    payload.push_back(static_cast<char>(record.event));
    putNumber(payload, static_cast<std::uint32_t>(record.counts.seeders), 4);
    putNumber(payload, static_cast<std::uint32_t>(record.counts.downloaders), 4);
    putNumber(payload, static_cast<std::uint64_t>(record.when), 8);
    payload += record.infoHash;
    return framed(payload);
}

std::string encodeJournalHeader(std::string_view id) {
    std::string payload(1, kHeader);
    payload += id;
    return framed(payload);
}

std::string encodeJournalMark(std::uint64_t highest) {
    std::string payload(1, kMark);
    putNumber(payload, highest, 8);
    return framed(payload);
}

JournalContents decodeJournal(std::string_view bytes) {
    JournalContents contents;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kFrameBytes) break;
        const std::size_t length = getNumber(bytes, at, 4);
        if (length == 0 || length > kLongestPayload || bytes.size() - at - kFrameBytes < length) break;
        const std::string_view payload = bytes.substr(at + kFrameBytes, length);
        if (checksum(payload) != getNumber(bytes, at + 4, 4)) break;
        if (payload[0] == kHeader) {
            contents.id = std::string(payload.substr(1));
        } else if (payload[0] == kMark && payload.size() == 9) {
            contents.mark = std::max(contents.mark, getNumber(payload, 1, 8));
        } else if (payload[0] == kUnit && payload.size() >= kUnitFixedBytes &&
                   static_cast<unsigned char>(payload[9]) <= static_cast<unsigned char>(StatisticsEvent::Stopped)) {
            JournalRecord record;
            record.sequence = getNumber(payload, 1, 8);
            record.event = static_cast<StatisticsEvent>(payload[9]);
            record.counts.seeders = static_cast<int32_t>(static_cast<std::uint32_t>(getNumber(payload, 10, 4)));
            record.counts.downloaders = static_cast<int32_t>(static_cast<std::uint32_t>(getNumber(payload, 14, 4)));
            record.when = static_cast<std::int64_t>(getNumber(payload, 18, 8));
            record.infoHash = std::string(payload.substr(kUnitFixedBytes));
            contents.records.push_back(std::move(record));
            contents.offsets.push_back(at);
        } else {
            break;
        }
        at += kFrameBytes + length;
    }
    contents.wholeBytes = at;
    contents.torn = at < bytes.size();
    return contents;
}

StatisticsJournal::StatisticsJournal(std::string path, std::chrono::milliseconds syncEvery)
    : path_(std::move(path)), syncEvery_(syncEvery) {}

StatisticsJournal::~StatisticsJournal() { stop(); }

bool StatisticsJournal::open(std::vector<JournalRecord>& replay, std::uint64_t floor) {
    std::string bytes;
    std::string error;
    if (os::readFileFrom(path_, 0, bytes, error) == os::ReadOutcome::Failed) {
        // Taken for a missing file, a new journal would be renamed over the units this one holds.
        unreadable_ = error;
        return false;
    }
    const JournalContents contents = decodeJournal(bytes);
    if (contents.torn) {
        Log::write("Statistics journal %s: %zu bytes after the last whole record dropped", path_.c_str(),
                   bytes.size() - contents.wholeBytes);
    }
    id_ = contents.id.empty() ? newId() : contents.id;
    header_ = encodeJournalHeader(id_);
    std::uint64_t highest = contents.mark;
    for (const JournalRecord& record : contents.records) highest = std::max(highest, record.sequence);
    next_ = std::max(highest + 1, floor);

    for (std::size_t i = 0; i < contents.records.size(); ++i) {
        const std::size_t size = encodeJournalRecord(contents.records[i]).size();
        entries_.push_back(Entry{contents.records[i].sequence, contents.offsets[i], size, false});
        liveBytes_ += size;
        replay.push_back(contents.records[i]);
    }
    fileBytes_ = contents.wholeBytes;
    if (!replay.empty()) Log::write("Statistics journal %s: %zu units to write", path_.c_str(), replay.size());
    // The file is written afresh from what was read, so a torn tail never sits before new records.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!rewrite(lock)) {
        setFailingLocked(true, "cannot be written");
        return false;
    }
    return true;
}

void StatisticsJournal::raiseFloor(std::uint64_t floor) {
    std::uint64_t next = next_;
    while (next < floor && !next_.compare_exchange_weak(next, floor)) {
    }
}

namespace {

// Appends to `content` each whole record of `contents` (read from `bytes`) that `wanted` accepts,
// once each and in rising order, noting where it lands in `placed`. The records were checked
// against their checksums when they were read, so only what the file truly holds is copied.
template <typename Entry, typename Wanted>
void placeRecords(const JournalContents& contents, std::string_view bytes, Wanted wanted, std::string& content,
                  std::deque<Entry>& placed) {
    for (std::size_t i = 0; i < contents.records.size(); ++i) {
        const std::uint64_t sequence = contents.records[i].sequence;
        if ((!placed.empty() && sequence <= placed.back().sequence) || !wanted(sequence)) continue;
        const std::size_t end = i + 1 < contents.offsets.size() ? contents.offsets[i + 1] : contents.wholeBytes;
        const std::string_view record = bytes.substr(contents.offsets[i], end - contents.offsets[i]);
        placed.push_back(Entry{sequence, content.size(), record.size(), false});
        content.append(record);
    }
}

}  // namespace

bool StatisticsJournal::rewrite(std::unique_lock<std::mutex>& lock) {
    // Taken with the lock: the records the copy must hold, and the highest number handed out.
    std::vector<std::uint64_t> live;
    for (const Entry& entry : entries_) {
        if (!entry.dead) live.push_back(entry.sequence);
    }
    const std::uint64_t mark = next_ - 1;
    std::string content = header_ + encodeJournalMark(mark);
    const std::size_t prefix = content.size();
    const std::size_t snapshotEnd = fileBytes_;
    const std::string temporary = path_ + ".tmp";
    os::OutputFile out;
    std::deque<Entry> placed;
    // The old file is read and the copy written and synced without the lock, so the loop's appends
    // go on meanwhile (only this thread replaces the file or forgets records).
    lock.unlock();
    bool written = true;
    std::size_t readEnd = snapshotEnd;
    if (!live.empty()) {
        std::string old;
        std::string error;
        written = os::readFileFrom(path_, 0, old, error) == os::ReadOutcome::Read;
        const JournalContents contents = decodeJournal(old);
        readEnd = contents.wholeBytes;
        // Records numbered after the mark were appended since: they are needed as well.
        placeRecords(contents, old, [&live, mark](std::uint64_t sequence) {
            return sequence > mark || std::binary_search(live.begin(), live.end(), sequence);
        }, content, placed);
    }
    written = written && out.create(temporary) && out.write(content) && out.flushToDisk();
    lock.lock();
    if (!written || !finishRewrite(content, placed, readEnd, out, temporary)) {
        os::removeFile(temporary);
        return false;
    }
    prefixBytes_ = prefix;
    markWritten_ = std::max(markWritten_, mark);
    unsynced_ = true;
    ++counters_.shrinks;
    // The rename itself survives a power cut once the folder is synced; done without the lock.
    lock.unlock();
    os::syncFolderOf(path_);
    lock.lock();
    return true;
}

bool StatisticsJournal::finishRewrite(std::string& content, std::deque<Entry>& placed, std::size_t readEnd,
                                      os::OutputFile& out, const std::string& temporary) {
    const auto entryOf = [this](std::uint64_t sequence) {
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), sequence,
                                         [](const Entry& entry, std::uint64_t value) { return entry.sequence < value; });
        return it != entries_.end() && it->sequence == sequence ? &*it : nullptr;
    };
    // Records appended while the lock was let go follow the copy: only those bytes are read here.
    if (fileBytes_ > readEnd) {
        std::string tail;
        std::string error;
        if (os::readFileFrom(path_, readEnd, tail, error) != os::ReadOutcome::Read) return false;
        const std::size_t before = content.size();
        placeRecords(decodeJournal(tail), tail, [&entryOf](std::uint64_t sequence) {
            const Entry* entry = entryOf(sequence);
            return entry != nullptr && !entry->dead;
        }, content, placed);
        if (!out.write(std::string_view(content).substr(before))) return false;
    }
    // Every record still needed must be in the copy, whatever the remembered offsets said. Both
    // lists rise by number: one walk, as this holds the appends.
    auto known = entries_.begin();
    for (Entry& entry : placed) {
        for (; known != entries_.end() && known->sequence < entry.sequence; ++known) {
            if (!known->dead) return false;
        }
        const bool match = known != entries_.end() && known->sequence == entry.sequence;
        entry.dead = !match || known->dead;
        if (match) ++known;
    }
    for (; known != entries_.end(); ++known) {
        if (!known->dead) return false;
    }
    if (!out.close()) return false;
    // Windows renames over a file only when no handle of it is open: the appends' own is closed
    // first, and opened again on whichever file the path then names.
    file_.close();
    if (!os::replaceFile(temporary, path_)) {
        file_.openForAppend(path_);
        return false;
    }
    entries_ = std::move(placed);
    fileBytes_ = content.size();
    liveBytes_ = 0;
    for (const Entry& entry : entries_) {
        if (!entry.dead) liveBytes_ += entry.size;
    }
    return file_.openForAppend(path_);
}

void StatisticsJournal::setFailingLocked(bool failing, const char* why) {
    if (failing == failing_) return;
    failing_ = failing;
    if (failing) {
        Log::write("Statistics journal %s %s: units wait in memory only until it can", path_.c_str(), why);
    } else {
        Log::write("Statistics journal %s written again", path_.c_str());
    }
}

bool StatisticsJournal::append(const JournalRecord& record, std::string_view encoded) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return false;
    if (!file_.write(encoded)) {
        // A part of the record may have reached the file: it is rewritten before the next append.
        setFailingLocked(true, "cannot be written");
        wake_.notify_one();
        return false;
    }
    entries_.push_back(Entry{record.sequence, fileBytes_, encoded.size(), false});
    markWritten_ = std::max(markWritten_, record.sequence);
    fileBytes_ += encoded.size();
    liveBytes_ += encoded.size();
    unsynced_ = true;
    ++counters_.appendedUnits;
    counters_.appendedBytes += encoded.size();
    return true;
}

void StatisticsJournal::givenUp(std::uint64_t sequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), sequence,
                                     [](const Entry& entry, std::uint64_t value) { return entry.sequence < value; });
    if (it == entries_.end() || it->sequence != sequence || it->dead) return;
    it->dead = true;
    liveBytes_ -= it->size;
}

void StatisticsJournal::shrink(std::unique_lock<std::mutex>& lock, std::uint64_t done) {
    while (!entries_.empty() && entries_.front().sequence <= done) {
        if (!entries_.front().dead) liveBytes_ -= entries_.front().size;
        entries_.pop_front();
    }
    const std::size_t unneeded = fileBytes_ - prefixBytes_ - liveBytes_;
    // Rewritten only once enough of it is not needed, so that the rewrites stay rare under load.
    const bool mostlyDone = unneeded >= kShrinkAfterBytes && unneeded >= fileBytes_ / 2;
    // At the stop the mark names every number handed out, also those that never reached the file.
    const bool lastTime = stopping_ && ((entries_.empty() && unneeded > 0) || markWritten_ + 1 < next_);
    if (!failing_ && !mostlyDone && !lastTime) return;
    if (rewrite(lock)) {
        setFailingLocked(false, "");
    } else {
        setFailingLocked(true, "cannot be rewritten");
    }
}

void StatisticsJournal::startSyncing(std::shared_ptr<DbSequence> ledger) {
    ledger_ = std::move(ledger);
    syncer_ = std::thread([this] { syncLoop(); });
}

void StatisticsJournal::syncLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, syncEvery_, [&] { return stopping_; });
        const bool last = stopping_;
        if (unsynced_) {
            unsynced_ = false;
            // Only this thread replaces the file, so it is synced without holding up the appends.
            lock.unlock();
            const bool synced = file_.flushToDisk();
            lock.lock();
            if (synced) {
                ++counters_.syncs;
            } else {
                // What was answered may not survive a power cut: failing until a rewrite is synced.
                setFailingLocked(true, "cannot be synced to disk");
            }
        }
        shrink(lock, ledger_ ? ledger_->doneUpTo() : 0);
        if (last) return;
    }
}

void StatisticsJournal::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (syncer_.joinable()) syncer_.join();
}

JournalCounters StatisticsJournal::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    JournalCounters counters = counters_;
    counters.fileBytes = fileBytes_;
    counters.failing = failing_;
    return counters;
}
