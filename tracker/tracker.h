// The tracker: its settings, the peers of every torrent with the time each last announced, the
// peers waiting to be handed out, the announce answers, the information page and the timed work
// (state file, registration, expiry, statistics). Owns its tables and the database thread, to which
// it hands every unit of database work; never calls the database itself after start-up (the
// process-wide DbConnection is the database thread's). Thread: the loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/atom.h"
#include "db/db_thread.h"
#include "http/http_request.h"
#include "http/net_address.h"
#include "http/request_handler.h"
#include "os/snapshot_job.h"
#include "tracker/hand_out_order.h"
#include "tracker/info_hash_list.h"
#include "tracker/peer_cache.h"
#include "tracker/peer_entry.h"
#include "tracker/peer_table.h"
#include "tracker/peer_table_state.h"
#include "tracker/registered_read.h"
#include "tracker/registered_set.h"
#include "tracker/registration.h"
#include "tracker/statistics.h"
#include "tracker/statistics_journal.h"
#include "tracker/tracker_counters.h"

// Writes what `encode` gives (in pieces through its sink, or all at once) to "<path>.tmp", syncs it
// and renames it over `path`; false, with the temporary file removed, when any step failed.
bool writeStateFile(const std::string& path,
                    const std::function<bool(std::string& bytes, const EncodedBytesSink& sink)>& encode);

// A 20-byte hash or peer id as 40 lower-case hexadecimal digits; any other length gives "error".
std::string toHex(std::string_view bytes);

// The refusal of an announce or scrape of a torrent the site has not registered (only_registered).
inline constexpr std::string_view kUnregisteredTorrent = "unregistered torrent";

class Tracker : public RequestHandler {
public:
    // Completes and saves the settings, tests the database, restores the peers, starts the database
    // thread. Ends the process (Log::fatal) only when metrics_allow does not parse.
    Tracker();
    // Ends the database thread at once; stop() first gives it time.
    ~Tracker() override;
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    HttpResponse handleRequest(const HttpRequest& request) override;
    // The one announce of every front: the checks, the peer's record, the statistics unit and the
    // peers handed out. `result` is expected fresh.
    void announce(const AnnounceQuery& query, AnnounceResult& result) override;
    // The counts of the torrents named (20 bytes each, end to end), with scrape on.
    bool scrape(std::string_view infoHashes, std::vector<ScrapeCounts>& counts) override;
    // With scrape and only_registered on, "unregistered torrent" when any hash asked for is not
    // registered; else empty.
    std::string_view scrapeRefusal(std::string_view infoHashes) override;
    // Runs each timed task whose due time has passed; cheap when nothing is due.
    void periodicUpdate() override;
    // The earliest due time (in secondsSinceStart units) of any task; the task runs on the first
    // update once secondsSinceStart() is later than this.
    unsigned nextDueTime() const override;

    // True when a peer record of the state file may be restored: a 20-byte id, and a dictionary with
    // "ip" (string), "port" >= 1 and "left" >= 0.
    static bool isValidPeerRecord(std::string_view peerId, const Atom& record);
    // Removes from one torrent's dictionary of peer records every record that may not be restored;
    // returns how many went.
    static std::size_t keepValidRecords(AtomDictionary& peers);

    // The timed tasks, also callable on their own.
    // Writes the peer table to "<dfile>.tmp", syncs it and renames it over dfile, so an interrupted
    // save leaves the previous file whole. Holds the loop for the whole write (after waiting for a
    // save under way); the periodic save of a large table is written apart instead (startSave).
    void saveState();
    // Waits for a save being written apart from the loop to end (tests, benchmarks); false when
    // none was under way.
    bool waitForSave();
    // Tables of at least this many peers are saved apart from the loop (tests, benchmarks).
    void setBackgroundSaveFrom(uint64_t peers) { backgroundSaveFrom_ = peers; }
    // Drops peers silent since the previous pass, then torrents left without peers, all at once.
    void expireDownloaders();
    // The same pass spread over the next turns of the loop, a slice of the table at a time, so
    // that a mass expiry never holds an announce for long; the statistics push follows its end.
    void startExpiry();
    // Hands the database thread a registration pass (at most one waiting metatable row), unless
    // one still waits.
    void registerNewTorrent();
    // With only_registered on: hands the database thread a read of the registered torrents, unless
    // one still waits.
    void readRegisteredTorrents();
    // With only_registered on: takes the newest set the database thread has read, if any, and
    // drops the torrents (and their peers) that are not in it.
    void takeRegisteredTorrents();
    // The registered torrents served, null while none were ever read or kept (every announce is
    // then refused); null too with only_registered off.
    const InfoHashSet* registeredTorrents() const { return registered_.get(); }
    // Hands the database thread the counts of every tracked torrent for their statistics rows.
    void pushStatistics();
    // The same, with the counts gathered a slice of the table at a time over the next turns of
    // the loop, so that a large table never holds an announce for long.
    void startPush();
    // Hands the database thread one torrent's statistics row for an announce with an event.
    void updateStatistics(const AtomString& infoHash, std::string_view event);

    // The clean stop: saves the state file, gives the database thread at most `grace` to finish
    // its units and logs how many were left. Returns false when the thread was still inside a
    // database call: the process must then end without destroying the connection.
    bool stop(std::chrono::milliseconds grace) override;
    // Waits until the database thread has nothing left to do or waits to reconnect, at most
    // `limit` (tests, benchmarks); true when nothing is left.
    bool waitForDatabase(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // What the database thread has done so far (metrics).
    DbCounters databaseCounters() const { return dbThread_->counters(); }
    // The statistics journal, null with db_journal off (metrics, tests).
    const StatisticsJournal* statisticsJournal() const { return journal_.get(); }

    // The peer records of every torrent bencoded: the state file's content.
    std::string stateBytes() const;
    // Read-only views for tests and benchmarks. The values are built afresh on each call: the
    // peer records of every torrent, and the time of each peer's last announce.
    std::unique_ptr<AtomDictionary> downloadersValue() const;
    std::unique_ptr<AtomDictionary> peerTimesValue() const;
    const PeerTable& peerTable() const { return downloaders_; }
    // The counts of every torrent's peers added up, kept as the torrents change.
    const PeerTally& peerTotals() const { return peerTotals_; }
    const PeerCache& peerCache() const { return peerCache_; }
    const std::string& trackerUrl() const { return tracker_; }
    const std::string& statsTableName() const { return statsTableName_; }
    const std::string& stateFileName() const { return dfile_; }

private:
    // The save itself (saveState adds its timing and outcome for the metrics); false when the file
    // could not be written and the previous one was kept.
    bool writeState();
    // The periodic save: in place for a small table; for a large one, a snapshot written apart
    // from the loop (a child process sharing the table copy-on-write, or, where there is none, the
    // table encoded on the loop and written by a thread).
    void startSave();
    // Collects the end of a save written apart (waiting for it with `wait`) into the metrics, its
    // failure too.
    void finishSave(bool wait);
    void countSave(double seconds, bool written);
    // Gathers the next slice of a push under way (all that is left with `whole`), and hands the
    // push over once the whole table is gathered.
    void continuePush(bool whole);
    // A pass under way ends first; the new one starts with its walk, and hands the statistics a
    // push at its end with `pushAfter`.
    void beginExpiry(bool pushAfter);
    // Does the next slices of an expiry pass under way (all that is left with `whole`).
    void continueExpiry(bool whole);
    // Walks the slots of the table not walked yet, up to `end`, for the pass's torrents.
    void findExpiring(uint32_t end);
    void completeSettings();
    void openDatabase();
    void testDatabase();
    void readSettings();
    void restoreState();
    void startDatabaseThread();
    // The registered torrents kept at the last run, the first read and the joins of registration.
    void startRegisteredReads();
    void adoptRegistered(std::shared_ptr<const InfoHashSet> hashes);
    // Served: with only_registered off every torrent, with it on the registered ones.
    bool serves(std::string_view infoHash) const {
        return !onlyRegistered_ || (registered_ != nullptr && registered_->contains(infoHash));
    }
    // A kept connection is open and its periodic close is set.
    bool connectionClosingDue() const;

    // The checks in their order (and the log lines of a refused ratio and of an event): the refusal
    // message of the first that fails, or empty when the announce may be recorded.
    std::string_view checkAnnounce(const AnnounceQuery& query) const;
    // Removes one torrent's silent peers (`silent`, with `silentIds` as room for their ids).
    void removeSilent(TorrentPeers& peers, std::vector<const Peer*>& silent, std::vector<std::string>& silentIds);
    // Records the announcing peer in its torrent (made when missing), or removes it on "stopped".
    TorrentPeers& recordPeer(const AnnounceQuery& query);
    // The peers handed out to an accepted announce, in its form, and the counts when it asks.
    void answerAnnounce(const AnnounceQuery& query, const TorrentPeers& peers, AnnounceResult& result);
    HttpResponse informationPage() const;
    // `/scrape`: the counts of the torrents asked for (with scrape on).
    HttpResponse scrape(const HttpRequest& request);
    // `/metrics` in the Prometheus text format, for the addresses of metrics_allow (with metrics on).
    HttpResponse metrics(const HttpRequest& request) const;
    // Appends the entries handed out to one announce in the answer's order: taken from the
    // torrent's cached queue, which is refilled from the torrent's peers when it holds fewer than
    // `wanted`. With compact_peers off they are bencoded dictionaries; with it on they are written
    // in `form`, compact IPv6 entries into `peers6`. Entries a client limited to `reach` cannot
    // use are passed over and stay at the front of the queue, in their order, for later answers.
    void appendPeers(std::string& answer, std::string& peers6, std::string_view infoHash, const TorrentPeers& peers,
                     int32_t wanted, AnswerForm form, PeerReach reach);
    // With `reach` limited: the entries of the cached queue the client can use, counted up to `wanted`.
    std::size_t reachableWaiting(const PeerQueue& cached, int32_t wanted, PeerReach reach) const;

    std::string dfile_;
    std::string tracker_;
    bool dbInsert_ = false;
    bool dbKeepconnect_ = false;
    bool dbZhudongUpdate_ = false;
    bool noLimit_ = false;
    std::string statsTableName_;
    int32_t saveDfileInterval_ = 0;
    uint32_t nextSaveTime_ = 0;
    int32_t checkTfileInterval_ = 0;
    uint32_t nextCheckTfileTime_ = 0;
    int32_t dbConCheckInterval_ = 0;
    uint32_t nextDbConCheckTime_ = 0;
    int32_t downloaderTimeoutInterval_ = 0;
    uint32_t nextExpireTime_ = 0;
    uint32_t lastExpireTime_ = 1;
    int32_t announceInterval_ = 0;
    int32_t responseSize_ = 0;
    bool webView_ = false;
    bool compactPeers_ = false;
    bool scrape_ = false;
    bool scrapeAll_ = false;
    bool metrics_ = false;
    std::vector<AddressRange> metricsAllow_;
    // Kept with metrics on only.
    TrackerCounters counters_;
    // Below this many peers a save takes less time than starting one apart.
    uint64_t backgroundSaveFrom_ = 20'000;
    std::unique_ptr<os::SnapshotJob> saveJob_ = std::make_unique<os::SnapshotJob>();
    // `completed` announces per torrent while it is tracked (they leave with it), kept only with scrape on.
    std::map<std::string, uint32_t, std::less<>> completed_;
    PeerTable downloaders_;
    PeerTally peerTotals_;
    // A statistics push whose counts are being gathered, a slice of the table's slots a turn.
    struct PushGathering {
        PushSnapshot torrents;
        std::time_t when = 0;
        uint32_t nextSlot = 0;
        uint64_t layout = 0;  // the table's layout the slots so far were read in
    };
    std::unique_ptr<PushGathering> gathering_;
    // An expiry pass under way: first the table's slots are walked, a slice a turn, for the
    // torrents with silent peers and those without peers; then the silent peers are removed in
    // info hash order, and last the torrents left without peers are erased, a slice a turn each.
    // Torrents are held by info hash: an announce between slices may move them in the table.
    struct ExpiryPass {
        uint32_t silentBefore = 0;  // peers last heard before this are silent
        uint32_t started = 0;
        uint32_t nextSlot = 0;
        uint64_t layout = 0;  // the table's layout the slots so far were walked in
        InfoHashList touched;
        std::vector<uint32_t> touchedOrder;  // by info hash: the order of their log lines
        InfoHashList emptied;
        std::size_t nextTouched = 0;
        std::size_t nextEmptied = 0;
        bool walked = false;
        bool pushAfter = false;
    };
    std::unique_ptr<ExpiryPass> expiry_;
    PeerCache peerCache_;
    // Kept between announces so a refill allocates nothing once they have grown.
    PeerQueue refill_;
    std::vector<const Peer*> sortedPeers_;
    std::vector<std::string_view> taken_;
    std::vector<std::string_view> ordered_;
    std::vector<std::string_view> passed_;
    PeerQueue remaining_;
    HandOutOrder handOutOrder_;
    std::shared_ptr<const StatisticsTarget> statisticsTarget_;
    std::shared_ptr<Registration> registration_;
    int32_t dbQueueLimit_ = 0;
    bool dbJournal_ = false;
    int32_t dbCallBound_ = 0;
    int32_t dbJournalBytes_ = 0;
    bool onlyRegistered_ = false;
    int32_t onlyRegisteredInterval_ = 0;
    uint32_t nextRegisteredReadTime_ = 0;
    std::shared_ptr<const InfoHashSet> registered_;
    std::shared_ptr<RegisteredFeed> registeredFeed_;
    // With db_journal on; outlives the database thread, whose units tell it when they are given up.
    std::shared_ptr<StatisticsJournal> journal_;
    // Last member: destroyed first, while everything its units may read still exists.
    std::unique_ptr<DbThread> dbThread_;
};
