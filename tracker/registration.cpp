// Registration of the torrents the web site lists in metatable: one waiting row per call, its
// .torrent file read and hashed, the row filled in (or marked "Fail"), optionally a zeroed
// statistics row.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/leading_number.h"
#include "base/log.h"
#include "base/run_state.h"
#include "bencode/codec.h"
#include "db/db_connection.h"
#include "db/statements.h"
#include "hash/sha1_hasher.h"
#include "tracker/tracker.h"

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

std::string infoHashOf(const AtomDictionary& info) {
    const std::string encoded = encode(info);
    Sha1Hasher hasher;
    hasher.update(reinterpret_cast<const uint8_t*>(encoded.data()), static_cast<uint32_t>(encoded.size()));
    hasher.finalize();
    char text[64] = {};
    hasher.reportHash(text, 0);
    return text;
}

// With the optional log lines on: the statement after a success, the driver's message after a failure.
void logOutcome(DbConnection& db, int code, const std::string& statement) {
    if (!verboseLog) return;
    if (succeeded(code)) {
        Log::write("%s", statement.c_str());
    } else {
        Log::write("Execute error:  %s", std::string(db.errorText()).c_str());
    }
}

}  // namespace

void Tracker::registerNewTorrent() {
    DbConnection& db = *theDbConnection;
    db.closeStatement();
    if (!db.connected()) db.connect();

    const int selected = tracker_ == "local"
                             ? db.execute(SQL_META_SELECT_NEW)
                             : db.execute(formatStatement(SQL_META_SELECT_NEW_FOR_TRACKER, trackerLiteralText().c_str()));
    if (!succeeded(selected)) {
        std::printf("Execute error:\r\n  %s\r\n", std::string(db.errorText()).c_str());
        std::fflush(stdout);
    } else if (db.fetch() == 0) {
        const std::string path = db.columnTextByName("torrentlocalpath", "");
        const int32_t id = static_cast<int32_t>(saturatedNumber(
            db.columnTextByName("id", ""), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
        if (path.size() > kMaxPathLength) {
            Log::write("the path is too long\r\n");
        } else {
            Log::write("try to open file %s id:%d", path.c_str(), id);
            registerFile(path, id);
        }
    }

    db.closeStatement();
    // A connection the server dropped is closed, so the next unit of work connects afresh.
    if (!dbKeepconnect_ || db.connectionLost()) db.disconnect();
}

void Tracker::registerFile(const std::string& path, int32_t id) {
    DbConnection& db = *theDbConnection;
    const std::unique_ptr<Atom> torrent = decodeFile(path);
    if (!torrent || !torrent->isDictionary()) {
        Log::write("can't open the file:%s\r\n", path.c_str());
        const std::string mark = metaSetFailed(path, id);
        const int marked = db.execute(mark);
        Log::write("%s", mark.c_str());
        logOutcome(db, marked, mark);
        return;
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
        std::printf("info_hash:%s\r\n", hash.c_str());
        std::fflush(stdout);
        const Atom* nameValue = infoDictionary.getItem("name");
        if (nameValue != nullptr && nameValue->isString()) {
            name = static_cast<const AtomString*>(nameValue)->value();
            size = totalSize(infoDictionary);
        }
    }
    const Atom* announceValue = metainfo.getItem("announce");
    if (announceValue != nullptr && announceValue->isString()) {
        announce = static_cast<const AtomString*>(announceValue)->value();
    }

    const std::string update = metaSetRegistered(size >> 20, announce, name, hash, path, id);
    logOutcome(db, db.execute(update), update);
    if (dbInsert_) {
        const std::string insert = statsInsertZero(statsTableName_, announce, hash, localTimeText());
        logOutcome(db, db.execute(insert), insert);
    }
}
