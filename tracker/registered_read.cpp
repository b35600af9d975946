#include "tracker/registered_read.h"

#include <string>
#include <utility>

#include "db/statements.h"
#include "tracker/tracker.h"

namespace {

// What fetch returns once the rows have ended (ODBC's SQL_NO_DATA); any other failure may have cut
// the rows short.
constexpr int kRowsEnded = 100;

}  // namespace

void RegisteredFeed::publish(InfoHashSet hashes) {
    if (current_ && *current_ == hashes) return;
    replace(std::make_shared<const InfoHashSet>(std::move(hashes)));
}

void RegisteredFeed::join(const std::string& infoHash) {
    if (!current_ || current_->contains(infoHash)) return;
    auto joined = std::make_shared<InfoHashSet>(*current_);
    joined->insert(infoHash);
    replace(std::move(joined));
}

void RegisteredFeed::replace(std::shared_ptr<const InfoHashSet> hashes) {
    current_ = std::move(hashes);
    // A file that cannot be written leaves the previous one: the next change writes it again.
    writeStateFile(keptFile_, [this](std::string& bytes, const EncodedBytesSink&) {
        bytes = encodeRegisteredFile(*current_);
        return true;
    });
    std::lock_guard<std::mutex> lock(handOver_);
    published_ = current_;
    fresh_ = true;
}

std::shared_ptr<const InfoHashSet> RegisteredFeed::take() {
    if (!fresh_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(handOver_);
    fresh_ = false;
    return std::move(published_);
}

class RegisteredRead : public DbUnit {
public:
    explicit RegisteredRead(std::shared_ptr<RegisteredFeed> feed) : feed_(std::move(feed)) { feed_->waiting_ = true; }

    DbOutcome run(DbSession& session) override {
        feed_->waiting_ = false;
        const std::string& tracker = feed_->trackerUrl();
        const int selected =
            tracker == "local" ? session.execute(SQL_META_SELECT_REGISTERED)
                               : session.execute(formatStatement(SQL_META_SELECT_REGISTERED_FOR_TRACKER,
                                                                 sqlQuoted(tracker).c_str()));
        if (session.connectionFailed()) return failedByConnection();
        if (!succeeded(selected)) return failed(session, session.errorMessage());

        DbConnection& db = session.db();
        InfoHashSet hashes;
        std::string hash;
        int fetched = 0;
        while (succeeded(fetched = db.fetch())) {
            db.forgetColumns();
            if (registeredInfoHash(db.columnText(1), tracker, hash)) hashes.insert(hash);
        }
        if (fetched != kRowsEnded) {
            const std::string message(db.errorText());
            if (isConnectionFailure(db, db.errorState(), db.errorNative(), message)) {
                session.failConnection(message);
                return failedByConnection();
            }
            return failed(session, message);
        }
        feed_->publish(std::move(hashes));
        return DbOutcome::Done;
    }

    bool batchable() const override { return false; }
    // Only one read waits at a time, and the loop hands over no other while it does.
    bool neverGivenUp() const override { return true; }

private:
    DbOutcome failedByConnection() {
        // Run again once reconnected, so no second read is queued meanwhile.
        feed_->waiting_ = true;
        return DbOutcome::ConnectionFailed;
    }

    static DbOutcome failed(DbSession& session, const std::string& message) {
        session.log("registered torrents not read, the last set is kept: " + message);
        return DbOutcome::RowFailed;
    }

    std::shared_ptr<RegisteredFeed> feed_;
};

std::unique_ptr<DbUnit> makeRegisteredRead(std::shared_ptr<RegisteredFeed> feed) {
    return std::make_unique<RegisteredRead>(std::move(feed));
}
