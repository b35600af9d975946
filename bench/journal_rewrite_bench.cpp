// The statistics journal's rewrite after an outage grew the file: how long the announces' appends
// (made on the loop) wait while the rewrite of a journal of some hundred megabytes runs, three
// quarters of its units done. Reports the longest append, the 99.9th percentile and the rewrite's
// own time.
// Usage: vossa_journal_rewrite_bench [megabytes] (100); runs in a temporary folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tracker/statistics_journal.h"

namespace {

using Clock = std::chrono::steady_clock;

bool appendOne(StatisticsJournal& journal) {
    JournalRecord record;
    record.sequence = journal.nextSequence();
    record.event = StatisticsEvent::Completed;
    record.counts = PeerCounts{3, 7};
    record.when = 1'700'000'000;
    record.infoHash = std::string(20, 'h');
    return journal.append(record, encodeJournalRecord(record));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100;
    char folder[] = "/tmp/vossa-journal-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string path = std::string(folder) + "/dstate.btc.journal";
    {
        StatisticsJournal journal(path, std::chrono::milliseconds(50));
        std::vector<JournalRecord> replay;
        if (!journal.open(replay, 1)) return 1;
        const std::uint64_t first = journal.nextSequence() + 1;
        while (journal.counters().fileBytes < megabytes << 20) {
            if (!appendOne(journal)) return 1;
        }
        const std::uint64_t last = journal.nextSequence() - 1;
        // Three quarters of it done: the first turn of the syncing thread rewrites the file.
        auto ledger = std::make_shared<DbSequence>("bench");
        ledger->noteDone(first + (last - first) / 4 * 3);
        const std::uint64_t shrinks = journal.counters().shrinks;
        std::vector<double> waits;
        const Clock::time_point start = Clock::now();
        journal.startSyncing(ledger);
        // Appends at the pace of a busy loop (one every 50 us) until the rewrite has replaced the file.
        while (journal.counters().shrinks == shrinks) {
            const Clock::time_point before = Clock::now();
            if (!appendOne(journal)) return 1;
            waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const double rewrite = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        journal.stop();
        std::sort(waits.begin(), waits.end());
        const double longest = waits.empty() ? 0 : waits.back();
        const double p999 = waits.empty() ? 0 : waits[waits.size() * 999 / 1000];
        std::printf("journal of %zu MB, three quarters done: rewrite %.0f ms; %zu appends meanwhile, longest %.2f ms, "
                    "99.9th percentile %.3f ms\n",
                    megabytes, rewrite, waits.size(), longest, p999);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
