// The server's settings in one table: name, kind, default, when the default is stored, meaning.
// Server::Server reads vossac.cfg through it; the settings table of docs/settings.md follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum class ServerSettingKind { Text, Integer };

struct ServerSetting {
    const char* name;
    ServerSettingKind kind;
    const char* textDefault;  // for Text
    std::int32_t intDefault;  // for Integer
    bool stored;              // written back when missing or below `lowest`; else never written
    std::int32_t lowest;      // for a stored setting
    const char* meaning;
};

// Connections the system queues for the loop to accept (the system caps it at its own limit,
// net.core.somaxconn). A connection that finds the queue full waits about a second for its own
// retransmission, so the queue is made long enough for a burst of every client at once.
inline constexpr std::int32_t kDefaultListenBacklog = 1024;

// All answer bytes held for connections whose socket has not taken them yet. 128 MiB holds about
// twenty answers of every peer of a 100,000-peer torrent and leaves most of a 1 GB machine free.
inline constexpr std::int32_t kDefaultAnswerBufferLimit = 128 << 20;

// The receive buffer the UDP sockets ask for: about 8,000 announces of a burst wait there while the
// loop serves a turn. The system may grant less (on Linux at most net.core.rmem_max, unless the
// process may raise it past that limit).
inline constexpr std::int32_t kDefaultUdpReceiveBuffer = 8 << 20;

// In the order the stored defaults are appended to a configuration file that lacks them.
inline constexpr ServerSetting kServerSettings[] = {
    {"port", ServerSettingKind::Integer, nullptr, 6969, true, 1,
     "TCP port; only its low 16 bits count"},
    {"socket_timeout", ServerSettingKind::Integer, nullptr, 15, true, 0,
     "seconds a connection may stay silent before the idle sweep closes it without an answer"},
    {"timeout_check_interval", ServerSettingKind::Integer, nullptr, 5, true, 0, "seconds between idle sweeps"},
    {"bind", ServerSettingKind::Text, "", 0, false, 0, "IPv4 address of the one interface to listen on; empty means all"},
    {"listen_backlog", ServerSettingKind::Integer, nullptr, kDefaultListenBacklog, false, 0,
     "connections the system queues before the loop accepts them; below 1 means the default"},
    {"listen_ipv6", ServerSettingKind::Integer, nullptr, 0, false, 0,
     "1 also listens on IPv6 (same port, IPv6 only on that socket)"},
    {"bind6", ServerSettingKind::Text, "", 0, false, 0,
     "with listen_ipv6, the IPv6 address of the one interface to listen on; empty means all"},
    {"listen_udp", ServerSettingKind::Integer, nullptr, 0, false, 0,
     "1 also answers the UDP tracker protocol (on IPv6 too with listen_ipv6; bind and bind6 hold)"},
    {"udp_port", ServerSettingKind::Integer, nullptr, 0, false, 0,
     "with listen_udp, the UDP port; 0 means the same number as port"},
    {"trusted_proxies", ServerSettingKind::Text, "", 0, false, 0,
     "addresses and networks of proxies whose connections name their client; a list that does not parse "
     "stops the start"},
    {"trusted_proxy_header", ServerSettingKind::Text, "", 0, false, 0,
     "the one way the trusted proxies name their client: PROXY, X-Forwarded-For or X-Real-IP; required with "
     "trusted_proxies"},
    {"answer_buffer_limit", ServerSettingKind::Integer, nullptr, kDefaultAnswerBufferLimit, false, 0,
     "bytes of answers held, over all connections, for clients that read slowly; a connection whose answer "
     "would pass it is closed; below 1 means the default"},
    {"defer_accept", ServerSettingKind::Integer, nullptr, 0, false, 0,
     "seconds the system holds a new connection until its request arrives, so that the loop accepts it "
     "with the request and answers at once; 0 means off"},
    {"udp_receive_buffer", ServerSettingKind::Integer, nullptr, kDefaultUdpReceiveBuffer, false, 0,
     "with listen_udp, bytes of receive buffer each UDP socket asks the system for; below 1 means the default"},
};

inline constexpr std::size_t kServerSettingCount = sizeof(kServerSettings) / sizeof(kServerSettings[0]);

// Marks a name missing from the table: calling it stops the compile-time lookup below.
void serverSettingNotInTable();

// The table's entry of a setting, found while compiling, so a misspelt name does not build.
consteval const ServerSetting& serverSetting(std::string_view name) {
    for (const ServerSetting& setting : kServerSettings) {
        if (name == setting.name) return setting;
    }
    serverSettingNotInTable();
    return kServerSettings[0];
}
