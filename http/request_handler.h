// What the server hands its work to: each parsed request, and each turn's timed work. The tracker
// implements it; the run modes choose the implementation, so this layer knows none.
// Thread: the loop thread only.
#pragma once

#include <chrono>

#include "http/http_request.h"

class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    // The complete answer to one parsed request, sent unchanged.
    virtual HttpResponse handleRequest(const HttpRequest& request) = 0;
    // Runs each timed task whose due time has passed; cheap when nothing is due.
    virtual void periodicUpdate() = 0;
    // The earliest due time (in secondsSinceStart units) of any task; the task runs on the first
    // update once secondsSinceStart() is later than this.
    virtual unsigned nextDueTime() const = 0;
    // The clean stop after the last turn, given at most `grace` for work still under way. False
    // when that work could not be ended: the process must then end without releasing its parts.
    virtual bool stop(std::chrono::milliseconds) { return true; }
};
