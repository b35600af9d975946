/*
 * Runs one job at a time on a thread of this process and passes its result and duration back
 * through the shared State. After a start, wait or a successful finished must collect the result
 * before another start is accepted.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "os/snapshot_job.h"

namespace os {

struct SnapshotJob::State {
    std::thread thread;
    std::atomic<bool> done{false};
    Outcome outcome;  // written by the thread before `done`, read after it
};

bool snapshotJobSharesMemory() { return false; }

SnapshotJob::SnapshotJob() : state_(std::make_unique<State>()) {}

SnapshotJob::~SnapshotJob() {
    // Destroying a joinable std::thread would terminate the process, so a job still running is
    // waited out.
    Outcome ignored;
    wait(ignored);
}

bool SnapshotJob::running() const { return state_->thread.joinable(); }

bool SnapshotJob::start(std::function<bool()> job) {
    if (running()) return false;
    state_->done = false;
    State& state = *state_;
    state.thread = std::thread([&state, job = std::move(job)] {
        const auto started = std::chrono::steady_clock::now();
        state.outcome.succeeded = job();
        state.outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.done = true;
    });
    return true;
}

bool SnapshotJob::finished(Outcome& outcome) {
    if (!running() || !state_->done) return false;
    return wait(outcome);
}

bool SnapshotJob::wait(Outcome& outcome) {
    if (!running()) return false;
    // Joining leaves the thread not joinable, so running() turns false and a second wait returns
    // false.
    state_->thread.join();
    outcome = state_->outcome;
    return true;
}

}  // namespace os
