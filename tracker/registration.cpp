#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/leading_number.h"
#include "bencode/codec.h"
#include "db/statements.h"
#include "hash/sha1_hasher.h"
#include "os/files.h"
#include "tracker/registration.h"

namespace {

constexpr std::size_t kMaxPathLength = 180;


// A `length` read from its text form: an integer's value, the leading digits of anything else.
int64_t lengthOf(const Atom* length) {
    if (length == nullptr) return 0;
    return saturatedNumber(length->toText(), std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max());
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

// The size of a torrent: `length` for a single file, else the sum of the lengths in `files`.
// Missing lengths, a `files` that is not a list and entries that are not dictionaries count 0.
int64_t totalSize(const AtomDictionary& info) {
    if (const Atom* length = info.getItem("length")) return lengthOf(length);
    const Atom* files = info.getItem("files");
    if (files == nullptr || !files->isList()) return 0;
    int64_t total = 0;
    const auto& list = static_cast<const AtomList&>(*files);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Atom* file = list.itemAt(i);
        if (!file->isDictionary()) continue;
        total = saturatingAdd(total, lengthOf(static_cast<const AtomDictionary*>(file)->getItem("length")));
    }
    return total;
}

// A text as a C string reads it: up to its first zero byte, which would otherwise cut the
// statement that carries it.
std::string cTextOf(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

std::string infoHashOf(const AtomDictionary& info) {
    const std::string encoded = encode(info);
    Sha1Hasher hasher;
    hasher.update(reinterpret_cast<const uint8_t*>(encoded.data()), static_cast<uint32_t>(encoded.size()));
    hasher.finalize();
    char text[64] = {};
    hasher.reportHash(text, 0);
    return text;
}

}  // namespace

// One pass; a pass that fails by its connection runs again from the start once reconnected.
class RegistrationPass : public DbUnit {
public:
    explicit RegistrationPass(std::shared_ptr<Registration> registration)
        : registration_(std::move(registration)) {
        registration_->waiting_ = true;
    }

    DbOutcome run(DbSession& session) override {
        registration_->waiting_ = false;
        const int selected =
            registration_->trackerUrl_ == "local"
                ? session.execute(SQL_META_SELECT_NEW)
                : session.execute(formatStatement(SQL_META_SELECT_NEW_FOR_TRACKER,
                                                  sqlQuoted(registration_->trackerUrl_).c_str()));
        if (session.connectionFailed()) return failedByConnection();
        if (!succeeded(selected)) {
            session.print("Execute error:\r\n  " + session.errorMessage() + "\r\n");
            return DbOutcome::RowFailed;
        }
        DbConnection& db = session.db();
        if (db.fetch() != 0) return DbOutcome::Done;
        const std::string path = db.columnTextByName("torrentlocalpath", "");
        const int32_t id = static_cast<int32_t>(saturatedNumber(
            db.columnTextByName("id", ""), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
        if (path.size() > kMaxPathLength) {
            session.log("the path is too long\r\n");
            return DbOutcome::Done;
        }
        session.log(formatStatement("try to open file %s id:%d", path.c_str(), id));
        const DbOutcome outcome = registerFile(session, path, id);
        return session.connectionFailed() ? failedByConnection() : outcome;
    }

    bool batchable() const override { return false; }
    // Only one pass waits at a time, and the loop hands over no other while it does.
    bool neverGivenUp() const override { return true; }

private:
    DbOutcome failedByConnection() {
        // Handed over again when it runs anew, so no second pass is queued meanwhile.
        registration_->waiting_ = true;
        return DbOutcome::ConnectionFailed;
    }

    // With the optional log lines on: the statement after a success, the driver's message after a failure.
    void logOutcome(DbSession& session, int code, const std::string& statement) {
        if (!registration_->verbose_) return;
        session.log(succeeded(code) ? statement : "Execute error:  " + session.errorMessage());
    }

    DbOutcome registerFile(DbSession& session, const std::string& path, int32_t id) {
        // Only a regular file is read: a device, a folder or a pipe would never end, or never start.
        const std::unique_ptr<Atom> torrent = os::isRegularFile(path) ? decodeFile(path) : nullptr;
        if (!torrent || !torrent->isDictionary()) {
            session.log(formatStatement("can't open the file:%s\r\n", path.c_str()));
            return markFailed(session, path, id);
        }

        const auto& metainfo = static_cast<const AtomDictionary&>(*torrent);
        std::string hash;
        std::string name;
        std::string announce;
        int64_t size = 0;
        const Atom* info = metainfo.getItem("info");
        if (info != nullptr && info->isDictionary()) {
            const auto& infoDictionary = static_cast<const AtomDictionary&>(*info);
            hash = infoHashOf(infoDictionary);
            session.print("info_hash:" + hash + "\r\n");
            const Atom* nameValue = infoDictionary.getItem("name");
            if (nameValue != nullptr && nameValue->isString()) {
                name = cTextOf(static_cast<const AtomString*>(nameValue)->value());
                size = totalSize(infoDictionary);
            }
        }
        const Atom* announceValue = metainfo.getItem("announce");
        if (announceValue != nullptr && announceValue->isString()) {
            announce = cTextOf(static_cast<const AtomString*>(announceValue)->value());
        }

        const std::string update = metaSetRegistered(size >> 20, announce, name, hash, path, id);
        const int updated = session.execute(update);
        if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
        logOutcome(session, updated, update);
        if (registration_->insertStatistics_) {
            const std::string insert =
                statsInsertZero(registration_->statsTable_, announce, hash, localTimeText());
            logOutcome(session, session.execute(insert), insert);
            if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
        }
        if (!succeeded(updated)) return countFailedPass(session, path, id);
        registration_->failedPasses_.erase(id);
        joinRegistered(announce, hash);
        return DbOutcome::Done;
    }

    void joinRegistered(const std::string& announce, const std::string& hexHash) {
        std::string infoHash;
        RegisteredFeed* feed = registration_->registered_.get();
        if (feed != nullptr && registeredInfoHash(announce + "|" + hexHash, feed->trackerUrl(), infoHash)) {
            feed->join(infoHash);
        }
    }

    DbOutcome markFailed(DbSession& session, const std::string& path, int32_t id) {
        const std::string mark = metaSetFailed(path, id);
        const int marked = session.execute(mark);
        if (session.connectionFailed()) return DbOutcome::ConnectionFailed;
        session.log(mark);
        logOutcome(session, marked, mark);
        return succeeded(marked) ? DbOutcome::Done : DbOutcome::RowFailed;
    }

    DbOutcome countFailedPass(DbSession& session, const std::string& path, int32_t id) {
        int& failed = registration_->failedPasses_[id];
        if (++failed < Registration::kFailedPassesBeforeFail) return DbOutcome::RowFailed;
        registration_->failedPasses_.erase(id);
        session.log(formatStatement("registration of %s id:%d failed %d times, the row is marked Fail", path.c_str(),
                                    id, Registration::kFailedPassesBeforeFail));
        markFailed(session, path, id);
        return DbOutcome::RowFailed;
    }

    std::shared_ptr<Registration> registration_;
};

std::unique_ptr<DbUnit> makeRegistrationPass(std::shared_ptr<Registration> registration) {
    return std::make_unique<RegistrationPass>(std::move(registration));
}
