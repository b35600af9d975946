// The tracker: its settings, the peers of every torrent with the time each last announced, the
// peers waiting to be handed out, the announce answers, the information page and the timed work
// (state file, registration, expiry, statistics). Owns its tables and the database thread, to which
// it hands every unit of database work; never calls the database itself after start-up (the
// process-wide DbConnection is the database thread's). Thread: the loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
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
#include "tracker/peer_cache.h"
#include "tracker/peer_entry.h"
#include "tracker/peer_table.h"
#include "tracker/registration.h"
#include "tracker/statistics.h"

// A 20-byte hash or peer id as 40 lower-case hexadecimal digits; any other length gives "error".
std::string toHex(std::string_view bytes);

class Tracker : public RequestHandler {
public:
    // Completes and saves the settings, tests the database, restores the peers, starts the database
    // thread. Never fails.
    Tracker();
    // Ends the database thread at once; stop() first gives it time.
    ~Tracker() override;
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    HttpResponse handleRequest(const HttpRequest& request) override;
    // Runs each timed task whose due time has passed; cheap when nothing is due.
    void periodicUpdate() override;
    // The earliest due time (in secondsSinceStart units) of any task; the task runs on the first
    // update once secondsSinceStart() is later than this.
    unsigned nextDueTime() const override;

    // True when a decoded state file may become the peer table: a dictionary of dictionaries of peer
    // records keyed by 20-byte ids, each record with "ip" (string), "port" >= 1 and "left" >= 0.
    static bool isValidState(const Atom* state);
    // The same check for one torrent's dictionary of peer records.
    static bool isValidTorrentState(const Atom* peers);

    // The timed tasks, also callable on their own.
    // Writes the peer table to "<dfile>.tmp", syncs it and renames it over dfile, so an interrupted
    // save leaves the previous file whole.
    void saveState();
    // Drops peers silent since the previous pass, then torrents left without peers.
    void expireDownloaders();
    // Hands the database thread a registration pass (at most one waiting metatable row), unless
    // one still waits.
    void registerNewTorrent();
    // Hands the database thread the counts of every tracked torrent for their statistics rows.
    void pushStatistics();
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

    // The peer records of every torrent bencoded: the state file's content.
    std::string stateBytes() const;
    // Read-only views for tests and benchmarks. The values are built afresh on each call: the
    // peer records of every torrent, and the time of each peer's last announce.
    std::unique_ptr<AtomDictionary> downloadersValue() const;
    std::unique_ptr<AtomDictionary> peerTimesValue() const;
    const PeerTable& peerTable() const { return downloaders_; }
    const PeerCache& peerCache() const { return peerCache_; }
    const std::string& trackerUrl() const { return tracker_; }
    const std::string& statsTableName() const { return statsTableName_; }
    const std::string& stateFileName() const { return dfile_; }

private:
    // The save itself (saveState adds its timing and outcome for the metrics); false when the file
    // could not be written and the previous one was kept.
    bool writeState();
    void completeSettings();
    void openDatabase();
    void testDatabase();
    void readSettings();
    void restoreState();
    void startDatabaseThread();
    // A kept connection is open and its periodic close is set.
    bool connectionClosingDue() const;

    // An announce whose checks passed: views into the request's parameters.
    struct Announce {
        const AtomString* infoHash = nullptr;
        const AtomString* peerId = nullptr;
        std::string_view event;  // empty, "started", "completed" or "stopped"
        const AtomLong* port = nullptr;
        const AtomLong* uploaded = nullptr;
        const AtomLong* downloaded = nullptr;
        const AtomLong* left = nullptr;
        int32_t wanted = 0;  // entries to hand out: num_want (or numwant), else response_size
        AnswerForm form = AnswerForm::Dictionary;  // other forms with compact_peers only
    };

    HttpResponse announce(const HttpRequest& request);
    // The checks in their order (and the log lines of a refused ratio and of an event): the refusal
    // message of the first that fails, or empty when `announce` is complete.
    std::string_view checkAnnounce(const HttpRequest& request, Announce& announce) const;
    // Records the announcing peer in its torrent (made when missing), or removes it on "stopped".
    // Removes one torrent's silent peers (`silent`, with `silentIds` as room for their ids).
    void removeSilent(const std::string& infoHash, TorrentPeers& peers, std::vector<const Peer*>& silent,
                      std::vector<std::string>& silentIds);
    TorrentPeers& recordPeer(const Announce& announce, std::string_view clientAddress);
    HttpResponse announceAnswer(const Announce& announce, const TorrentPeers& peers);
    HttpResponse informationPage() const;
    // `/scrape`: the counts of the torrents asked for (with scrape on).
    HttpResponse scrape(const HttpRequest& request) const;
    // `/metrics` in the Prometheus text format, for the addresses of metrics_allow (with metrics on).
    HttpResponse metrics(const HttpRequest& request) const;
    // Counts an answered announce (its event) or a refusal (its message), with metrics on.
    void countAnnounce(std::string_view event, std::string_view refusal);
    // Appends the entries handed out to one announce in the answer's order: taken from the
    // torrent's cached queue, which is refilled from the torrent's peers when it holds fewer than
    // `wanted`. With compact_peers off they are bencoded dictionaries; with it on they are written
    // in `form`, compact IPv6 entries into `peers6`.
    void appendPeers(std::string& answer, std::string& peers6, std::string_view infoHash, const TorrentPeers& peers,
                     int32_t wanted, AnswerForm form);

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
    // Kept with metrics on only: announces by event ("" for none), refusals by message, saves.
    std::map<std::string, uint64_t, std::less<>> announcesByEvent_;
    std::map<std::string, uint64_t, std::less<>> refusals_;
    uint64_t requests_ = 0;
    uint64_t saves_ = 0;
    uint64_t failedSaves_ = 0;
    double saveSeconds_ = 0;
    double lastSaveSeconds_ = 0;
    // `completed` announces per torrent since start, kept only with scrape on.
    std::map<std::string, uint32_t, std::less<>> completed_;
    PeerTable downloaders_;
    PeerCache peerCache_;
    // Kept between announces so a refill allocates nothing once they have grown.
    PeerQueue refill_;
    std::vector<const Peer*> sortedPeers_;
    std::vector<std::string_view> taken_;
    std::shared_ptr<const StatisticsTarget> statisticsTarget_;
    std::shared_ptr<Registration> registration_;
    int32_t dbQueueLimit_ = 0;
    // Last member: destroyed first, while everything its units may read still exists.
    std::unique_ptr<DbThread> dbThread_;
};
