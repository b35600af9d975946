// The counts the tracker keeps for its metrics page (with metrics on): requests, announces by event
// and by protocol, refusals by message, and the saves of the state file. Thread: the loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/announce_query.h"

struct TrackerCounters {
    // Counts an answered announce (its event, "" for none, and its protocol) or a refusal (its message).
    void countAnnounce(FrontProtocol protocol, std::string_view event, std::string_view refusal);
    std::uint64_t announcesOver(FrontProtocol protocol) const {
        return announcesByProtocol[static_cast<std::size_t>(protocol)];
    }

    std::uint64_t requests = 0;  // HTTP requests answered (parsed or refused as garbage)
    std::map<std::string, std::uint64_t, std::less<>> announcesByEvent;
    std::map<std::string, std::uint64_t, std::less<>> refusals;
    std::uint64_t unregisteredScrapes = 0;  // scrapes refused for naming an unregistered torrent
    std::array<std::uint64_t, 2> announcesByProtocol{};  // answered announces, by FrontProtocol
    std::uint64_t saves = 0;
    std::uint64_t failedSaves = 0;  // saves that could not be written (the previous file was kept)
    double saveSeconds = 0;
    double lastSaveSeconds = 0;
};
