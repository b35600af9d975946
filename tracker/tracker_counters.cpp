/*
 * Adds each announce to the metrics counts: a refused one under its message alone, an answered one
 * under its event and its protocol.
 */
#include "tracker/tracker_counters.h"

namespace {

void increment(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view key) {
    // The map's transparent comparison finds the view directly; a string is built only for a new
    // key.
    const auto found = counts.find(key);
    if (found != counts.end()) {
        ++found->second;
    } else {
        counts.emplace(std::string(key), 1);
    }
}

}  // namespace

void TrackerCounters::countAnnounce(FrontProtocol protocol, std::string_view event,
                                    std::string_view refusal) {
    if (!refusal.empty()) {
        increment(refusals, refusal);
        return;
    }
    increment(announcesByEvent, event);
    ++announcesByProtocol[static_cast<std::size_t>(protocol)];
}
