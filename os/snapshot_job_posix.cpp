#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "os/snapshot_job.h"

namespace os {

namespace {

double secondsSince(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Closes every descriptor above standard error except `kept`.
void closeAllBut(int kept) {
    if (kept > 3) close_range(3, static_cast<unsigned>(kept) - 1, 0);
    close_range(static_cast<unsigned>(kept) + 1, ~0U, 0);
}

// What the child reports through its pipe before it ends.
struct Report {
    bool succeeded = false;
    double seconds = 0;
};

}  // namespace

struct SnapshotJob::State {
    pid_t child = -1;
    int reportPipe = -1;  // the read end; the child holds the write end
    std::chrono::steady_clock::time_point started;
};

bool snapshotJobSharesMemory() { return true; }

SnapshotJob::SnapshotJob() : state_(std::make_unique<State>()) {}

SnapshotJob::~SnapshotJob() {
    Outcome ignored;
    wait(ignored);
}

bool SnapshotJob::running() const { return state_->child > 0; }

bool SnapshotJob::start(std::function<bool()> job) {
    if (running()) return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    state_->started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (child == 0) {
        // The child: one copy-on-write image of the parent, one job, then _exit, which runs no
        // destructors and flushes no buffers that belong to the parent.
        close(ends[0]);
        // Every other inherited descriptor goes: a client connection the parent has answered and
        // closed must not stay open here until the job ends.
        closeAllBut(ends[1]);
        const auto started = std::chrono::steady_clock::now();
        Report report;
        report.succeeded = job();
        report.seconds = secondsSince(started);
        const ssize_t written = write(ends[1], &report, sizeof report);
        _exit(written == static_cast<ssize_t>(sizeof report) ? 0 : 1);
    }
    close(ends[1]);
    state_->child = child;
    state_->reportPipe = ends[0];
    return true;
}

namespace {

// Collects the child's report once it has ended; a child that ended without one failed.
SnapshotJob::Outcome readReport(int pipe, double fallbackSeconds) {
    Report report;
    SnapshotJob::Outcome outcome;
    ssize_t got = 0;
    do {
        got = read(pipe, &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    close(pipe);
    if (got != static_cast<ssize_t>(sizeof report)) {
        outcome.seconds = fallbackSeconds;
        return outcome;
    }
    outcome.succeeded = report.succeeded;
    outcome.seconds = report.seconds;
    return outcome;
}

}  // namespace

bool SnapshotJob::finished(Outcome& outcome) {
    if (!running()) return false;
    int status = 0;
    pid_t ended = 0;
    do {
        ended = waitpid(state_->child, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == 0) return false;
    outcome = readReport(state_->reportPipe, secondsSince(state_->started));
    if (ended < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) outcome.succeeded = false;
    state_->child = -1;
    state_->reportPipe = -1;
    return true;
}

bool SnapshotJob::wait(Outcome& outcome) {
    if (!running()) return false;
    int status = 0;
    pid_t ended = 0;
    do {
        ended = waitpid(state_->child, &status, 0);
    } while (ended < 0 && errno == EINTR);
    outcome = readReport(state_->reportPipe, secondsSince(state_->started));
    if (ended < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) outcome.succeeded = false;
    state_->child = -1;
    state_->reportPipe = -1;
    return true;
}

}  // namespace os
