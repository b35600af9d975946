// Runs one job apart from the loop over the data as it stood when the job started, so that a long
// write (the state file) never holds the loop. POSIX: a forked child that shares the parent's
// memory copy-on-write; Windows: a thread, which sees live memory, so there the job must own
// copies of what it reads. Thread: the thread that made the SnapshotJob.
#pragma once

#include <functional>
#include <memory>

namespace os {

// True where a job sees the memory frozen as it stood at start() without any copy being made.
bool snapshotJobSharesMemory();

class SnapshotJob {
public:
    struct Outcome {
        bool succeeded = false;
        double seconds = 0;  // how long the job itself ran
    };

    SnapshotJob();
    // Waits for a job still under way.
    ~SnapshotJob();
    SnapshotJob(const SnapshotJob&) = delete;
    SnapshotJob& operator=(const SnapshotJob&) = delete;

    // Starts `job` (its result is its success) when none is under way; false when it could not be
    // started, and then nothing ran. In a child process the job must not touch the parent's
    // threads, locks other than the heap's, or the log: it writes its file and returns.
    bool start(std::function<bool()> job);
    bool running() const;
    // True once the job under way has ended, with its outcome; the job is then over. Never waits.
    bool finished(Outcome& outcome);
    // Waits for the job under way to end; false when none was under way.
    bool wait(Outcome& outcome);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace os
