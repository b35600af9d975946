// Connection ids of the UDP front, kept nowhere: an id is a keyed hash (SipHash-2-4 under a key made
// at start) of the client's address and a two-minute window of a clock that only moves forward (so a
// step of the calendar clock cuts no id short), so the tracker
// stores nothing per client, and only a client that receives at its source address learns an id.
// An id is accepted in its own window and the next one (two to four minutes). The port is left out:
// libtorrent keeps one id per tracker for every session of a process, each on its own port, and the
// address alone is what proves the sender receives there.
// Thread: any (no shared state after construction).
#pragma once

#include <cstdint>
#include <ctime>

#include "hash/siphash.h"
#include "http/net_address.h"

class UdpConnectionIds {
  public:
    static constexpr std::time_t kWindowSeconds = 120;

    explicit UdpConnectionIds(const SipHashKey& key) : key_(key) {}
    // A key no client can guess, from the system's random source.
    static SipHashKey randomKey();

    // The id handed to a client at `address` at time `now`, in seconds of the monotonic clock.
    std::uint64_t issue(const NetAddress& address, std::time_t now) const;
    // True when `id` was issued to this address in the current window or the one before.
    bool accepts(std::uint64_t id, const NetAddress& address, std::time_t now) const;

  private:
    std::uint64_t idFor(const NetAddress& address, std::int64_t window) const;

    SipHashKey key_;
};
