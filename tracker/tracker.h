// The tracker: its settings, the peers of every torrent (downloaders, peer_times, peer_cache), the
// announce answers, the information page and the timed work (state file, registration, expiry,
// statistics). Owns its three tables; uses the process-wide DbConnection without owning it.
// Thread: the loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/atom.h"
#include "http/http_request.h"
#include "tracker/peer_cache.h"

// A 20-byte hash or peer id as 40 lower-case hexadecimal digits; any other length gives "error".
std::string toHex(std::string_view bytes);

class Tracker {
public:
    // Completes and saves the settings, tests the database, restores the peers. Never fails.
    Tracker();
    virtual ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    HttpResponse handleRequest(const HttpRequest& request);
    // Runs each timed task whose due time has passed; cheap when nothing is due.
    void periodicUpdate();
    // The earliest due time (in secondsSinceStart units) of any task; the task runs on the first
    // update once secondsSinceStart() is later than this.
    unsigned nextDueTime() const;

    // True when a decoded state file may become `downloaders`: a dictionary of dictionaries of peer
    // records keyed by 20-byte ids, each record with "ip" (string), "port" >= 1 and "left" >= 0.
    static bool isValidState(const Atom* state);

    // The timed tasks, also callable on their own.
    // Writes `downloaders` to "<dfile>.tmp", syncs it and renames it over dfile, so an interrupted
    // save leaves the previous file whole.
    void saveState();
    // Drops peers silent since the previous pass, then torrents left without peers.
    void expireDownloaders();
    // Registers at most one waiting metatable row.
    void registerNewTorrent();
    // Writes the counts of every tracked torrent into its statistics row.
    void pushStatistics();
    // Writes one torrent's statistics row for an announce with an event.
    void updateStatistics(const AtomString& infoHash, std::string_view event);

    // Read-only views for the information page's callers and for tests.
    const AtomDictionary& downloaders() const { return *downloaders_; }
    const AtomDictionary& peerTimes() const { return *peer_times_; }
    const PeerCache& peerCache() const { return *peer_cache_; }
    const std::string& trackerUrl() const { return tracker_; }
    const std::string& statsTableName() const { return stats_table_name_; }
    const std::string& stateFileName() const { return dfile_; }

private:
    struct PeerCounts {
        int32_t seeders = 0;
        int32_t downloaders = 0;
    };
    // Seeders: records whose "left" is an AtomLong of 0; downloaders: any other AtomLong "left".
    static PeerCounts countPeers(const Atom* peers);

    void completeSettings();
    void openDatabase();
    void testDatabase();
    void readSettings();
    void restoreState();

    HttpResponse announce(const HttpRequest& request);
    HttpResponse informationPage() const;
    // The entries handed out to one announce, bencoded, in the answer's order: taken from the
    // torrent's cached queue, which is refilled from the torrent's peers when it holds fewer than
    // `wanted`. They stay valid until the torrent's queue is refilled.
    std::vector<std::string_view> takePeers(std::string_view infoHash, const AtomDictionary& peers, int32_t wanted);

    // Reads, hashes and registers one waiting row's .torrent file, or marks the row "Fail".
    void registerFile(const std::string& path, int32_t id);

    // The `tracker` text as it stands inside an SQL string literal (quotes doubled).
    std::string trackerLiteralText() const;

    std::string dfile_;
    std::string tracker_;
    bool db_insert_ = false;
    bool db_keepconnect_ = false;
    bool db_zhudong_update_ = false;
    bool no_limit_ = false;
    std::string stats_table_name_;
    int32_t save_dfile_interval_ = 0;
    uint32_t next_save_time_ = 0;
    int32_t check_tfile_interval_ = 0;
    uint32_t next_check_tfile_time_ = 0;
    int32_t db_con_check_interval_ = 0;
    uint32_t next_db_con_check_time_ = 0;
    int32_t downloader_timeout_interval_ = 0;
    uint32_t next_expire_time_ = 0;
    uint32_t last_expire_time_ = 1;
    int32_t announce_interval_ = 0;
    int32_t response_size_ = 0;
    bool web_view_ = false;
    std::unique_ptr<AtomDictionary> downloaders_;
    std::unique_ptr<AtomDictionary> peer_times_;
    std::unique_ptr<PeerCache> peer_cache_;
};
