/*
 * Turns an announce event into its lower-case word, a view of a string literal; None and Invalid
 * both come out empty.
 */
#include "http/announce_query.h"

std::string_view eventName(AnnounceEvent event) {
    switch (event) {
        case AnnounceEvent::Completed:
            return "completed";
        case AnnounceEvent::Started:
            return "started";
        case AnnounceEvent::Stopped:
            return "stopped";
        case AnnounceEvent::None:
        case AnnounceEvent::Invalid:
            break;
    }
    return {};
}
