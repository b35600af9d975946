// What the server hands its work to: each parsed request, and each turn's timed work. The tracker
// implements it; the run modes choose the implementation, so this layer knows none.
// Thread: the loop thread only.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "http/announce_query.h"
#include "http/http_request.h"

class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    // The complete answer to one parsed request, sent unchanged.
    virtual HttpResponse handleRequest(const HttpRequest& request) = 0;
    // The protocol-neutral announce behind the UDP front (and the tracker's own HTTP front). A handler
    // that tracks nothing refuses it.
    virtual void announce(const AnnounceQuery&, AnnounceResult& result) { result.refusal = "not a tracker"; }
    // The counts of each 20-byte info hash laid end to end in `infoHashes`, in their order, into
    // `counts`; false when scrapes are off.
    virtual bool scrape(std::string_view /*infoHashes*/, std::vector<ScrapeCounts>& /*counts*/) {
        return false;
    }
    // The refusal of a scrape of the hashes laid end to end in `infoHashes` as a whole, or empty
    // when it may be answered (a handler that serves only some torrents refuses the others).
    virtual std::string_view scrapeRefusal(std::string_view /*infoHashes*/) { return {}; }
    // Runs each timed task whose due time has passed; cheap when nothing is due.
    virtual void periodicUpdate() = 0;
    // The earliest due time (in secondsSinceStart units) of any task; the task runs on the first
    // update once secondsSinceStart() is later than this.
    virtual unsigned nextDueTime() const = 0;
    // The clean stop after the last turn, given at most `grace` for work still under way. False
    // when that work could not be ended: the process must then end without releasing its parts.
    virtual bool stop(std::chrono::milliseconds) { return true; }
};
