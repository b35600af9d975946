// The tracker: its settings, the peers of every torrent (downloaders, peer_times, peer_cache), the
// announce answers, the information page and the timed work (state file, registration, expiry,
// statistics). Owns its three tables; uses the process-wide DbConnection without owning it.
// Thread: the loop thread only.
#pragma once

#include "http/http_request.h"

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

    // (the rest of the class follows in the tracker's own sources)
};
