// The metrics page: counts the tracker keeps with metrics on, the server's connection counts, the
// tables' sizes and the process's CPU time and memory, in the Prometheus text format.
#include <cstdio>
#include <string>

#include "db/db_thread.h"
#include "http/connection_counters.h"
#include "os/process_stats.h"
#include "tracker/metrics_text.h"
#include "tracker/tracker.h"

void Tracker::countAnnounce(std::string_view event, std::string_view refusal) {
    if (!refusal.empty()) {
        const auto found = refusals_.find(refusal);
        if (found != refusals_.end()) {
            ++found->second;
        } else {
            refusals_.emplace(std::string(refusal), 1);
        }
        return;
    }
    const auto found = announcesByEvent_.find(event);
    if (found != announcesByEvent_.end()) {
        ++found->second;
    } else {
        announcesByEvent_.emplace(std::string(event), 1);
    }
}

HttpResponse Tracker::metrics(const HttpRequest& request) const {
    NetAddress client;
    if (!parseNetAddress(request.clientAddress, client) || !listContains(metricsAllow_, client)) {
        return plainResponse("HTTP/1.1 404 Not Found\n", "not found\n");
    }
    MetricsText out;
    out.family("vossa_requests_total", "counter", "Requests answered by the tracker (parsed or refused as garbage).");
    out.sample("vossa_requests_total", static_cast<double>(requests_));
    out.family("vossa_announces_total", "counter", "Announces recorded, by event (none for a regular announce).");
    for (const char* event : {"", "started", "completed", "stopped"}) {
        const auto found = announcesByEvent_.find(std::string_view(event));
        out.sample("vossa_announces_total", "event", *event == '\0' ? "none" : event,
                   found == announcesByEvent_.end() ? 0 : static_cast<double>(found->second));
    }
    out.family("vossa_announce_refusals_total", "counter", "Announces refused, by the message of the refusal.");
    for (const auto& [reason, count] : refusals_) {
        out.sample("vossa_announce_refusals_total", "reason", reason, static_cast<double>(count));
    }
    if (request.connections != nullptr) {
        const ConnectionCounters& connections = *request.connections;
        out.family("vossa_connections_accepted_total", "counter", "Connections accepted.");
        out.sample("vossa_connections_accepted_total", static_cast<double>(connections.accepted));
        out.family("vossa_connections_evicted_total", "counter",
                   "Connections closed without an answer to make room in a full table.");
        out.sample("vossa_connections_evicted_total", static_cast<double>(connections.evicted));
        out.family("vossa_connections_idle_closed_total", "counter",
                   "Connections closed without an answer by the idle sweep.");
        out.sample("vossa_connections_idle_closed_total", static_cast<double>(connections.idleClosed));
        out.family("vossa_connections_open", "gauge", "Connections open now.");
        out.sample("vossa_connections_open", connections.open);
    }
    double ipv4 = 0;
    double ipv6 = 0;
    for (const auto& [infoHash, peers] : downloaders_) {
        for (const Peer& peer : peers) (peer.isIpv6 ? ipv6 : ipv4) += 1;
    }
    out.family("vossa_torrents", "gauge", "Torrents tracked.");
    out.sample("vossa_torrents", static_cast<double>(downloaders_.size()));
    out.family("vossa_peers", "gauge", "Peers tracked, by address family (a kept record counts as IPv4).");
    out.sample("vossa_peers", "family", "ipv4", ipv4);
    out.sample("vossa_peers", "family", "ipv6", ipv6);
    out.family("vossa_state_saves_total", "counter", "Saves of the state file started.");
    out.sample("vossa_state_saves_total", static_cast<double>(saves_));
    out.family("vossa_state_save_failures_total", "counter",
               "Saves of the state file that could not be written (the previous file was kept).");
    out.sample("vossa_state_save_failures_total", static_cast<double>(failedSaves_));
    out.family("vossa_state_save_seconds_total", "counter", "Time spent saving the state file.");
    out.sample("vossa_state_save_seconds_total", saveSeconds_);
    out.family("vossa_state_save_last_seconds", "gauge", "Duration of the last save of the state file.");
    out.sample("vossa_state_save_last_seconds", lastSaveSeconds_);
    if (dbThread_ != nullptr) {
        const DbCounters database = dbThread_->counters();
        const struct {
            const char* name;
            const char* help;
            std::uint64_t value;
        } databaseCounts[] = {
            {"vossa_db_units_queued_total", "Units of database work handed to the database thread.", database.queued},
            {"vossa_db_units_written_total", "Units of database work done.", database.written},
            {"vossa_db_units_failed_total", "Units of database work that failed for their own reason.", database.failed},
            {"vossa_db_units_dropped_total", "Units of database work given up past the queue's bound.",
             database.dropped},
            {"vossa_db_reconnects_total", "Connect attempts of the database thread after a failure.",
             database.reconnects},
        };
        for (const auto& count : databaseCounts) {
            out.family(count.name, "counter", count.help);
            out.sample(count.name, static_cast<double>(count.value));
        }
        out.family("vossa_db_units_waiting", "gauge", "Units of database work not yet done.");
        out.sample("vossa_db_units_waiting", static_cast<double>(database.waiting));
    }
    out.family("process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
    out.sample("process_cpu_seconds_total", os::cpuSeconds());
    out.family("process_resident_memory_bytes", "gauge", "Resident memory of the process.");
    out.sample("process_resident_memory_bytes", os::residentBytes());

    HttpResponse response;
    response.text = "HTTP/1.1 200 OK\nContent-Type: text/plain; version=0.0.4\n\n";
    response.text += out.text();
    return response;
}
